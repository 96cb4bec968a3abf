"""Board directories: `boardsim new`, `env` and `vpd`, and the helpers the runtime and tests share.

A board directory holds everything that survives a reboot of the simulated board: board.json (the flash
geometry), flash/<part>.bin (one file per MTD partition), eeprom.bin (the VPD EEPROM), user/ (the content of
the persistent filesystem), tftp/ (the lab host's files) and run/ (state of the current run: logs, root fs).
"""
import json
import os
import sys
import zlib

PARTITIONS = ("uboot", "ubootenv", "devicetree", "kernel", "rfs", "rescue", "user-char")
DEFAULT_ERASE_SIZE = 65536
KIB = 1024
MIB = 1024 * 1024
DEFAULT_SIZES = {
    "uboot": 512 * KIB,
    "ubootenv": 256 * KIB,
    "devicetree": 256 * KIB,
    "kernel": 8 * MIB,
    "rfs": 10 * MIB,
    "rescue": 10 * MIB,
    "user-char": 16 * MIB,
}
EEPROM_SIZE = 4096


class BoardError(Exception):
    """A board directory that is missing or not usable, or a bad argument about it (exit status 1)."""


class BoardSetupError(BoardError):
    """No board where one is named, or a board file that is not what boardsim keeps there (a directory where
    the EEPROM file belongs, ...): exit status 2, as every verb reports a set-up problem."""


def _self_name():
    from .common import self_command  # common imports this module: looked up when a message needs it
    return self_command()


def load_board(path):
    """Reads BOARD/board.json: {"erase_size": E, "partitions": {name: bytes}, "eeprom_size": 4096}."""
    config = os.path.join(path, "board.json")
    try:
        with open(config) as f:
            board = json.load(f)
    except (FileNotFoundError, NotADirectoryError):
        raise BoardSetupError(f"no board at {path}: make one with `{_self_name()} new {path}`") from None
    except (OSError, ValueError) as e:
        raise BoardSetupError(f"cannot read {config}: {_reason(e)}") from None
    if (not isinstance(board, dict) or not isinstance(board.get("erase_size"), int)
            or not isinstance(board.get("partitions"), dict) or set(board["partitions"]) != set(PARTITIONS)):
        raise BoardSetupError(f"{config} does not describe a board (erase_size and the partitions "
                              f"{', '.join(PARTITIONS)})")
    return board


def _reason(e):
    """An OSError as its message alone (the path is named by the caller)."""
    return e.strerror if isinstance(e, OSError) and e.strerror else str(e)


def board_file_error(path, what, e):
    """The set-up error of a board file that cannot be opened as what it should be."""
    if os.path.isdir(path):
        return BoardSetupError(f"{path} is a directory: the board keeps {what} there (move the directory "
                               "away)")
    return BoardSetupError(f"cannot use {path} ({what}): {_reason(e)}")


def flash_path(board, part):
    return os.path.join(board, "flash", part + ".bin")


def eeprom_path(board):
    return os.path.join(board, "eeprom.bin")


def _is_power_of_two(n):
    return n > 0 and n & (n - 1) == 0


def new_board(path, erase_size=DEFAULT_ERASE_SIZE, sizes=None):
    """Makes a fresh board: every partition and the EEPROM erased (0xFF), tftp/ empty, and user/ as the
    rescue menu's wipe leaves the user filesystem: empty but for the directory images/.

    Returns a list of warnings (an erase size that is not a power of two is allowed, so that the board
    program's refusal of such a geometry can be tried).
    """
    sizes = dict(DEFAULT_SIZES, **(sizes or {}))
    warnings = []
    if erase_size < 0:
        raise BoardError(f"erase size {erase_size}: must not be negative")
    regular = _is_power_of_two(erase_size)
    if not regular:
        warnings.append(f"erase size {erase_size} is not a power of two: the board's flash cannot have it")
    for part, size in sizes.items():
        if part not in PARTITIONS:
            raise BoardError(f"unknown partition {part!r}: one of {', '.join(PARTITIONS)}")
        if size <= 0:
            raise BoardError(f"size of {part}: {size} bytes, must be positive")
        if size >= 1 << 32:
            raise BoardError(f"size of {part}: {size} bytes, MEMGETINFO reports sizes below 4 GiB only")
        if regular and size % erase_size:
            raise BoardError(f"size of {part}: {size} bytes is not a multiple of the erase size {erase_size}")
    if not regular and erase_size:
        odd = [p for p in PARTITIONS if sizes[p] % erase_size]
        if odd:
            warnings.append(f"not a multiple of the erase size {erase_size}: {', '.join(odd)}")
    if os.path.lexists(path) and not os.path.isdir(path):
        raise BoardSetupError(f"{path} exists and is not a directory: give a new or empty directory")
    if os.path.exists(os.path.join(path, "board.json")):
        raise BoardError(f"{path} already holds a board")
    try:
        # The wipe erases the user partition, mounts it again empty and makes /user/images: a fresh board
        # is that, so a slot file can be copied in at once.
        for sub in ("flash", "user/images", "tftp", "run"):
            os.makedirs(os.path.join(path, sub), exist_ok=True)
        os.chmod(os.path.join(path, "user", "images"), 0o755)  # as the board's mkdir makes it (umask 022)
        for part in PARTITIONS:
            _write_erased(flash_path(path, part), sizes[part])
        _write_erased(eeprom_path(path), EEPROM_SIZE)
        board = {"erase_size": erase_size, "eeprom_size": EEPROM_SIZE,
                 "partitions": {part: sizes[part] for part in PARTITIONS}}
        with open(os.path.join(path, "board.json"), "w") as f:
            json.dump(board, f, indent=2)
            f.write("\n")
    except OSError as e:
        raise BoardSetupError(f"cannot make a board in {path}: {e}") from None
    return warnings


def _write_erased(path, size):
    block = b"\xff" * min(size, MIB)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def _check_offset(offset):
    if not isinstance(offset, int) or not 0 <= offset < EEPROM_SIZE:
        raise BoardError(f"VPD offset {offset}: must be 0 to {EEPROM_SIZE - 1}")


def read_vpd(board, offset):
    """The EEPROM byte at offset, as an int."""
    load_board(board)
    _check_offset(offset)
    path = eeprom_path(board)
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read(1)
    except OSError as e:
        raise board_file_error(path, "its VPD EEPROM (a plain file of 4096 bytes)", e) from None
    return data[0] if data else 0xFF


def write_vpd(board, offset, value):
    load_board(board)
    _check_offset(offset)
    if not isinstance(value, int) or not 0 <= value <= 255:
        raise BoardError(f"VPD value {value}: must be 0 to 255")
    path = eeprom_path(board)
    try:
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(bytes([value]))
    except OSError as e:
        raise board_file_error(path, "its VPD EEPROM (a plain file of 4096 bytes)", e) from None


def env_image(entries, size):
    """The environment partition's bytes: big-endian CRC-32 of the rest, NUL-ended entries (str or bytes),
    an empty entry, NUL padding.

    With no entries the partition is erased (all 0xFF), as on a board whose environment was never saved.
    """
    if not entries:
        return b"\xff" * size
    return _saved_env(entries, size)


def _saved_env(entries, size):
    body = b"".join(os.fsencode(e) + b"\0" for e in entries)
    if len(body) > size - 5:  # room for the empty entry that ends the environment
        raise BoardError(f"environment of {len(body)} bytes does not fit in {size - 5}")
    body += b"\0" * (size - 4 - len(body))
    return zlib.crc32(body).to_bytes(4, "big") + body


def write_env(board, entries):
    """Rewrites the environment partition with exactly entries ("NAME=VALUE" strings; none: erased)."""
    config = load_board(board)
    image = env_image([_entry_bytes(e) for e in entries], config["partitions"]["ubootenv"])
    _write_env_image(board, image)


def _entry_bytes(entry):
    raw = entry if isinstance(entry, bytes) else os.fsencode(entry)
    if b"=" not in raw or raw.startswith(b"=") or b"\0" in raw:
        raise BoardError(f"environment entry {os.fsdecode(raw)!r}: expected NAME=VALUE")
    return raw


def _write_env_image(board, image):
    path = flash_path(board, "ubootenv")
    try:
        with open(path, "r+b") as f:
            f.write(image)
    except OSError as e:
        raise board_file_error(path, "its boot environment partition (a plain file)", e) from None


def _parse_number(text, what):
    try:
        return int(text, 0)
    except ValueError:
        raise BoardError(f"{what} {text!r}: not a number") from None


def _parse_sizes(specs):
    sizes = {}
    for spec in specs or ():
        part, sep, value = spec.partition("=")
        if not sep:
            raise BoardError(f"--size {spec}: expected PART=BYTES")
        if part not in PARTITIONS:
            raise BoardError(f"--size {spec}: unknown partition {part!r}: one of {', '.join(PARTITIONS)}")
        sizes[part] = _parse_number(value, f"size of {part}")
    return sizes


def _cmd_new(args):
    sizes = _parse_sizes(args.size)
    erase_size = _parse_number(args.erase_size, "erase size")
    for warning in new_board(args.board, erase_size, sizes):
        print(f"boardsim new: warning: {warning}", file=sys.stderr)
    return 0


def _cmd_env(args):
    from . import bootenv
    config = load_board(args.board)
    assignments = [_entry_bytes(e) for e in args.entries]
    unset = [os.fsencode(n) for n in args.unset or ()]
    for name in unset:
        if not name or b"=" in name or b"\0" in name:
            raise BoardError(f"--unset {os.fsdecode(name)!r}: expected a NAME")
    if args.replace:
        if unset:
            raise BoardError("--replace writes exactly the entries given: --unset has no place beside it")
        write_env(args.board, args.entries)
        return 0
    content = bootenv.Content(bootenv.read_partition(args.board))
    where = flash_path(args.board, "ubootenv")
    if not assignments and not unset:
        for entry in content.entries:
            sys.stdout.buffer.write(entry + b"\n")
        sys.stdout.flush()
        if content.state == "erased":
            print(f"boardsim env: {where} is erased: no entries", file=sys.stderr)
        elif content.problem:
            print(f"boardsim env: {where} is damaged: {content.problem}", file=sys.stderr)
        if content.checksum == "bad":
            print(f"boardsim env: {where}: the checksum does not match (U-Boot would take its default "
                  "environment; the board program reads the entries all the same)", file=sys.stderr)
        return 0
    if content.problem:
        raise BoardError(f"{where} is damaged ({content.problem}): nothing changed; "
                         "give --replace with every entry to write it anew")
    entries, missing = bootenv.edited(content.entries, assignments, unset)
    for name in missing:
        print(f"boardsim env: no entry {os.fsdecode(name)} to unset", file=sys.stderr)
    # With every entry gone the environment stays saved, empty, rather than erased.
    _write_env_image(args.board, _saved_env(entries, config["partitions"]["ubootenv"]))
    return 0


def _cmd_vpd(args):
    load_board(args.board)
    actions = []
    for spec in args.bytes:
        offset_text, sep, value_text = spec.partition("=")
        offset = _parse_number(offset_text, "VPD offset")
        _check_offset(offset)
        value = _parse_number(value_text, "VPD value") if sep else None
        if value is not None and not 0 <= value <= 255:
            raise BoardError(f"VPD value {value_text}: must be 0 to 255")
        actions.append((offset, value))
    for offset, value in actions:
        if value is None:
            print(read_vpd(args.board, offset))
        else:
            write_vpd(args.board, offset, value)
    return 0


def _guarded(func):
    def run(args):
        try:
            return func(args)
        except BoardError as e:
            print(f"boardsim {args.verb}: {e}", file=sys.stderr)
            return 2 if isinstance(e, BoardSetupError) else 1
    return run


def register(subparsers):
    p = subparsers.add_parser("new", help="make a fresh board directory (all flash and the EEPROM erased)")
    p.add_argument("board")
    p.add_argument("--erase-size", default=str(DEFAULT_ERASE_SIZE), metavar="BYTES", help="erase block size of every partition (default 65536)")
    p.add_argument("--size", action="append", metavar="PART=BYTES", help="size of one partition in bytes")
    p.set_defaults(func=_guarded(_cmd_new))

    p = subparsers.add_parser(
        "env", help="print the boot loader environment, or change entries of it",
        description="With no NAME=VALUE and no --unset: print the environment, one entry a line. Otherwise "
                    "set each NAME=VALUE (in place of an entry of that name, or added at the end) and remove "
                    "each --unset NAME, keeping the other entries; --replace writes exactly the entries "
                    "given (none: the partition is erased).")
    p.add_argument("board")
    p.add_argument("entries", nargs="*", metavar="NAME=VALUE")
    p.add_argument("--unset", action="append", metavar="NAME", help="remove the entry NAME (repeatable)")
    p.add_argument("--replace", action="store_true",
                   help="write exactly the entries given, dropping all others (none: erase the partition)")
    p.set_defaults(func=_guarded(_cmd_env), more="entries")

    p = subparsers.add_parser("vpd", help="print (OFFSET) or set (OFFSET=VALUE) VPD EEPROM bytes")
    p.add_argument("board")
    p.add_argument("bytes", nargs="+", metavar="OFFSET[=VALUE]")
    p.set_defaults(func=_guarded(_cmd_vpd))
