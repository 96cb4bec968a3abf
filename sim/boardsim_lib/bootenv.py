"""The boot loader's environment partition: its entries as U-Boot keeps them (for `boardsim env`), and the
boot flags the board program takes from it (for `boardsim status`).

U-Boot's layout: a 4-byte big-endian checksum word (zlib's CRC-32 of the rest of the partition), then the
entries from byte 4, each NAME=VALUE ended by a NUL, an empty entry after the last one, NUL padding to the
end. A partition that was never saved is erased flash, all 0xFF.

The board program reads it differently: it ignores the checksum, takes the 131072 bytes from byte 4 (bytes
past the partition's end count as NUL), turns every NUL into a space and looks each key up as a plain
substring of that one text, so only a key's first occurrence counts, wherever it stands: inside another
entry's name or value, or in bytes after the environment's end.
"""
import zlib

from .board import board_file_error, flash_path, load_board

REGION_OFFSET = 4
REGION_LENGTH = 0x20000
WHITE_SPACE = b" \t\n\v\f\r"  # what "%d" skips before a number

# The flags in the order the board reads them: (flag, key, what the value must start with; None: a number).
ON_FLAGS = (
    ("gdb_enable", b"gdb=", b"on"),
    ("gdbserver_enable", b"gdbserver=", b"on"),
    ("gdbport", b"gdbport=", None),
    ("shell_enable", b"shell=", b"on"),
    ("memchk_enable", b"memchk=", b"on"),
    ("rescue_enable", b"diagnostics=", b"rescue"),
    ("standalone_diags", b"diagnostics=", b"diags"),
)
DEFAULTS = {"gdb_enable": 0, "gdbserver_enable": 0, "gdbport": 1234, "shell_enable": 0, "memchk_enable": 0,
            "rescue_enable": 0, "standalone_diags": 0}
# What each flag does on the board, for the listings.
MEANINGS = {
    "gdb_enable": "launch the application under gdb on the console",
    "gdbserver_enable": "bring the management port up, then launch under gdbserver",
    "gdbport": "TCP port of gdbserver",
    "shell_enable": "a shell before the launch and after a failed boot",
    "memchk_enable": "preload the memory checker libduma.so.0.0.0",
    "rescue_enable": "the rescue menu at power-on",
    "standalone_diags": "the wipe question, then the diagnostics image of the rescue partition",
}


def read_partition(board):
    """The environment partition's bytes (BoardSetupError when its file cannot be read)."""
    load_board(board)
    path = flash_path(board, "ubootenv")
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise board_file_error(path, "its boot environment partition (a plain file)", e) from None


class Content:
    """The partition as U-Boot reads it.

    state: "erased" (all 0xFF), "saved" (a checksum word and entries) or "damaged" (bytes that are no
    environment: an entry without its NUL, no NAME=VALUE, data after the end); entries: the NAME=VALUE
    byte strings in order (for "damaged": those read before the fault); checksum: "good", "bad" or None
    (erased); problem: what is damaged, or None; end: the partition offset of the byte after the last entry's
    NUL (where the empty entry stands), or None."""

    def __init__(self, data):
        self.size = len(data)
        self.entries = []
        self.problem = None
        self.end = None
        if data.count(0xFF) == len(data):
            self.state, self.checksum = "erased", None
            return
        if len(data) < 5:
            self.state, self.checksum = "damaged", None
            self.problem = "the partition holds %d bytes: no room for a checksum word and entries" % len(data)
            return
        self.checksum = "good" if int.from_bytes(data[:4], "big") == zlib.crc32(data[4:]) else "bad"
        self.state = "saved"
        pos = 4
        while pos < len(data):
            nul = data.find(b"\0", pos)
            if nul < 0:
                self.problem = "the bytes from %d on are not ended by a NUL" % pos
                break
            if nul == pos:
                self.end = pos
                rest = data[pos:]
                if rest.count(0) != len(rest):
                    first = next(i for i, b in enumerate(rest) if b) + pos
                    self.problem = ("the environment ends at byte %d, but byte %d after it is not NUL padding"
                                    % (pos, first))
                break
            entry = data[pos:nul]
            if b"=" not in entry[1:]:
                self.problem = "the entry at byte %d is not NAME=VALUE: %r" % (pos, entry[:40])
                break
            self.entries.append(entry)
            pos = nul + 1
        else:
            self.end = len(data)
        if self.problem:
            self.state = "damaged"

    def names(self):
        return [e.split(b"=", 1)[0] for e in self.entries]


def edited(entries, assignments, unset):
    """entries with each NAME=VALUE of assignments put in place of the entry of that name (a new name goes
    at the end, in the order given; the last of several for one name wins) and every entry named in unset
    removed. Returns (entries, the names in unset that had no entry)."""
    result = list(entries)
    for entry in assignments:
        name = entry.split(b"=", 1)[0]
        places = [i for i, e in enumerate(result) if e.split(b"=", 1)[0] == name]
        if places:
            result[places[0]] = entry
            result = [e for i, e in enumerate(result) if i not in places[1:]]
        else:
            result.append(entry)
    missing = []
    for name in unset:
        kept = [e for e in result if e.split(b"=", 1)[0] != name]
        if len(kept) == len(result):
            missing.append(name)
        result = kept
    return result, missing


def flash_usable(config):
    """Whether the board program can use the flash of this geometry at all (else it reads no partition):
    its erase size must be a power of two of 1 KiB or more."""
    e = config["erase_size"]
    return e >= 1024 and e & (e - 1) == 0


def _number(value):
    """"%d" on value: (the number, or None when no number can be read)."""
    i = 0
    while i < len(value) and value[i] in WHITE_SPACE:
        i += 1
    start = i
    if value[i:i + 1] in (b"+", b"-"):
        i += 1
    digits = i
    while i < len(value) and 0x30 <= value[i] <= 0x39:
        i += 1
    if i == digits:
        return None
    return int(value[start:i])


def _clamp(n, bits):
    low, high = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    return min(max(n, low), high)


def _int32(n):
    n &= 0xFFFFFFFF
    return n - (1 << 32) if n & 0x80000000 else n


def board_flags(data, config):
    """The boot flags as the board program takes them from the partition's bytes: {flag: description},
    each description a dict with value (what the board sets), default, key, and where the value came from:
    entry (the NUL-ended text that holds the key's first occurrence, as a str), at (its partition offset),
    inside_entry (the key stands inside that entry, not at its start), past_end (after the end of the
    environment as U-Boot reads it), or all of them None when the key is absent.

    gdbport's value is what the board's 32-bit PowerPC build reads ("%d" saturates at the int range);
    value_64bit what a 64-bit build (the simulator's native one) makes of the same text."""
    flags = {}
    usable = flash_usable(config)
    region = data[REGION_OFFSET:REGION_OFFSET + REGION_LENGTH]
    region += b"\0" * (REGION_LENGTH - len(region))  # a short partition: the rest reads as nothing
    text = region.replace(b"\0", b" ")
    env_end = Content(data).end
    for flag, key, prefix in ON_FLAGS:
        d = {"value": DEFAULTS[flag], "default": DEFAULTS[flag],
             "key": key.decode(), "entry": None, "at": None, "inside_entry": None, "past_end": None}
        at = text.find(key) if usable else -1
        if at >= 0:
            start = region.rfind(b"\0", 0, at) + 1
            stop = region.find(b"\0", at)
            stop = len(region) if stop < 0 else stop
            d.update(entry=region[start:stop].decode(errors="replace"), at=REGION_OFFSET + start,
                     inside_entry=start != at,
                     past_end=env_end is not None and REGION_OFFSET + at >= env_end)
            value = text[at + len(key):]
            if prefix is None:
                n = _number(value)
                d["read"] = n is not None
                if n is not None:
                    d["value"] = _clamp(n, 32)
                    d["value_64bit"] = _int32(_clamp(n, 64))
            else:
                d["value"] = 1 if value.startswith(prefix) else 0
        if flag == "gdbport":
            d.setdefault("value_64bit", d["value"])
        flags[flag] = d
        if flag == "gdbserver_enable" and d["value"]:
            # The remote debug server is a debugger mode too.
            flags["gdb_enable"]["value"] = 1
            flags["gdb_enable"]["by_gdbserver"] = True
    flags["gdb_enable"].setdefault("by_gdbserver", False)
    return flags
