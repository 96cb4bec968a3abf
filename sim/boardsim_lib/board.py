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
    """A board directory that is missing or not usable, or a bad argument about it."""


def load_board(path):
    """Reads BOARD/board.json: {"erase_size": E, "partitions": {name: bytes}, "eeprom_size": 4096}."""
    config = os.path.join(path, "board.json")
    try:
        with open(config) as f:
            board = json.load(f)
    except FileNotFoundError:
        raise BoardError(f"no board at {path}: make one with `boardsim new {path}`") from None
    except (OSError, ValueError) as e:
        raise BoardError(f"cannot read {config}: {e}") from None
    if not isinstance(board.get("erase_size"), int) or set(board.get("partitions", {})) != set(PARTITIONS):
        raise BoardError(f"{config} does not describe a board (erase_size and the partitions {', '.join(PARTITIONS)})")
    return board


def flash_path(board, part):
    return os.path.join(board, "flash", part + ".bin")


def eeprom_path(board):
    return os.path.join(board, "eeprom.bin")


def _is_power_of_two(n):
    return n > 0 and n & (n - 1) == 0


def new_board(path, erase_size=DEFAULT_ERASE_SIZE, sizes=None):
    """Makes a fresh board: every partition and the EEPROM erased (0xFF), user/ and tftp/ empty.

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
    if os.path.exists(os.path.join(path, "board.json")):
        raise BoardError(f"{path} already holds a board")
    for sub in ("flash", "user", "tftp", "run"):
        os.makedirs(os.path.join(path, sub), exist_ok=True)
    for part in PARTITIONS:
        _write_erased(flash_path(path, part), sizes[part])
    _write_erased(eeprom_path(path), EEPROM_SIZE)
    board = {"erase_size": erase_size, "eeprom_size": EEPROM_SIZE,
             "partitions": {part: sizes[part] for part in PARTITIONS}}
    with open(os.path.join(path, "board.json"), "w") as f:
        json.dump(board, f, indent=2)
        f.write("\n")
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
    with open(eeprom_path(board), "rb") as f:
        f.seek(offset)
        data = f.read(1)
    return data[0] if data else 0xFF


def write_vpd(board, offset, value):
    load_board(board)
    _check_offset(offset)
    if not isinstance(value, int) or not 0 <= value <= 255:
        raise BoardError(f"VPD value {value}: must be 0 to 255")
    with open(eeprom_path(board), "r+b") as f:
        f.seek(offset)
        f.write(bytes([value]))


def env_image(entries, size):
    """The environment partition's bytes: big-endian CRC-32 of the rest, NUL-ended entries, NUL padding.

    With no entries the partition is erased (all 0xFF), as on a board whose environment was never saved.
    """
    if not entries:
        return b"\xff" * size
    body = b"".join(e.encode() + b"\0" for e in entries)
    if len(body) > size - 4:
        raise BoardError(f"environment of {len(body)} bytes does not fit in {size - 4}")
    body += b"\0" * (size - 4 - len(body))
    return zlib.crc32(body).to_bytes(4, "big") + body


def write_env(board, entries):
    """Rewrites the environment partition with entries ("NAME=VALUE" strings)."""
    config = load_board(board)
    for e in entries:
        if "=" not in e or e.startswith("=") or "\0" in e:
            raise BoardError(f"environment entry {e!r}: expected NAME=VALUE")
    size = config["partitions"]["ubootenv"]
    with open(flash_path(board, "ubootenv"), "r+b") as f:
        f.write(env_image(entries, size))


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
    write_env(args.board, args.entries)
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
            return 1
    return run


def register(subparsers):
    p = subparsers.add_parser("new", help="make a fresh board directory (all flash and the EEPROM erased)")
    p.add_argument("board")
    p.add_argument("--erase-size", default=str(DEFAULT_ERASE_SIZE), metavar="BYTES", help="erase block size of every partition (default 65536)")
    p.add_argument("--size", action="append", metavar="PART=BYTES", help="size of one partition in bytes")
    p.set_defaults(func=_guarded(_cmd_new))

    p = subparsers.add_parser("env", help="rewrite the boot loader environment (no entries: erase it)")
    p.add_argument("board")
    p.add_argument("entries", nargs="*", metavar="NAME=VALUE")
    p.set_defaults(func=_guarded(_cmd_env))

    p = subparsers.add_parser("vpd", help="print (OFFSET) or set (OFFSET=VALUE) VPD EEPROM bytes")
    p.add_argument("board")
    p.add_argument("bytes", nargs="+", metavar="OFFSET[=VALUE]")
    p.set_defaults(func=_guarded(_cmd_vpd))
