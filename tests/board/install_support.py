"""Bundles, USB sticks and the installer probe for the installer scenarios (test_install*.py,
test_versions.py, test_usb_rescue.py). Sections are made by the project's own fenix-image (fenixsim), the
application archives that the launch accepts by boot_support."""
import os
import re
import zlib

from boot_support import app_archive  # noqa: F401
from fenixsim import build_file, corrupt, make_section  # noqa: F401

UNKNOWN_TYPE = "0x07475259"
ERASED = 0xFF

MENU_PROMPT = "Option? : "
MENU_HEAD = "Please select one of the following options:"
CHOOSER_PROMPT = "Choose file number to install (q to quit): "
SLOT_QUESTION = "Install image as image 1 or 2 (hit return to just boot image): "
EXTRACTING = "\nExtracting images ... Do *NOT* power cycle the switch.\n"
NOTHING_FOUND = "File processed\nERROR: No valid image found\n"

# The flash writer's five spaces or the slot writer's four, then the backspaced percentages.
PROGRESS = re.compile(r" {4,5}(\x08{4}\d{3}%)+")


def image(tmp_path, payload, type_, version="1.0.0.0", hdr_len=None, boot_header=False):
    """One image section (bytes) made by fenix-image create."""
    return make_section(tmp_path, payload, type_, version, hdr_len=hdr_len, boot_header=boot_header)


def payload(length, seed):
    """Bytes that differ from erased flash and from every other seed's."""
    return bytes((seed * 7 + 13 * i + (i >> 8)) & 0xFF for i in range(length))


def computed_crc(section):
    """The section's checksum as the installer computes it (CRC-32/JAMCRC over bytes 4 to the end)."""
    return zlib.crc32(section[4:]) ^ 0xFFFFFFFF


def stick(tmp_path, files, name="usb"):
    """A USB stick directory holding the files {name: bytes}; returns its path."""
    d = tmp_path / name
    d.mkdir(exist_ok=True)
    for fname, data in files.items():
        (d / fname).write_bytes(data)
    return str(d)


def listed(stick_dir):
    """The names the chooser lists, in its numbering: the stick's entries in directory order, directories
    left out, symbolic links listed as themselves."""
    def counted(n):
        p = os.path.join(stick_dir, n)
        return os.path.islink(p) or not os.path.isdir(p)
    return [n for n in os.listdir(stick_dir) if counted(n)]


def probe(board, bundle, same=0, slot=0, answer=b"", faults=(), timeout=120):
    """Runs install-probe inside the board on a bundle handed over on a USB stick; the slot question, if
    asked, reads answer. Returns (exit status, standard output with the progress display kept, standard
    error). The flash log then holds this run's requests only."""
    usb = board.path + "-probe-usb"
    os.makedirs(usb, exist_ok=True)
    with open(os.path.join(usb, "bundle.img"), "wb") as f:
        f.write(bundle)
    open(board.file("run", "flash.log"), "w").close()
    options = ["--usb", usb]
    for spec in faults:
        options += ["--fault", spec]
    return board.exec(board.program("install-probe"), "/mnt/usb/bundle.img", str(same), str(slot),
                      options=options, input=answer, timeout=timeout)


def without_progress(text):
    """The output with each progress display taken out."""
    return PROGRESS.sub("", text)


def holds(board, part, data):
    """The partition holds data from offset 0 and is erased after it."""
    content = board.flash(part)
    return content[:len(data)] == data and content[len(data):] == bytes([ERASED]) * (len(content) - len(data))


def erased(board, part):
    return holds(board, part, b"")


def slot_file(board, n):
    path = os.path.join(board.user, "images", f"image{n}")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def running_slot_digest(board, n):
    """The md5 digest of slot n's file as the running board's /user holds it (on the e500 machine BOARD/user
    shows it only after the power-off); None when there is none."""
    rc, out, _ = board.exec("md5sum", "/user/images/image%d" % n)
    return out.split()[0] if rc == 0 else None


def flash_ops(board):
    """The flash log as (part, op, offset, length, failed) tuples."""
    rows = []
    for line in board.log("flash"):
        w = line.split()
        rows.append((w[0], w[1], int(w[2]), int(w[3]), len(w) > 4))
    return rows
