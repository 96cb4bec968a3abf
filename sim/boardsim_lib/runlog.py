"""The logs under BOARD/run and the line that marks where each power-on starts in them.

Every log gets the same marker line when a boot (or an exec on a board of its own) powers the board on:

    [boardsim] boot 2 of 3 at 2025-06-01 10:15:02.345 +0200
    [boardsim] exec at 2025-06-01 10:16:40.002 +0200: md5sum /dev/mtd-kernel

so that several boots read apart. No line the device emulator, the command logger or the board's helpers
write starts with "[boardsim] ", so a reader skips the markers by that prefix (is_marker).
"""
import os
import shlex
import time

# flash.log and i2c.log: the device emulator's requests; commands.log: what the board ran; boot.log,
# devices.log, lab.log: what the board's init, the emulator and the lab servers printed.
LOGS = ("flash.log", "i2c.log", "commands.log", "boot.log", "devices.log", "lab.log")
MARKER = "[boardsim] "


def is_marker(line):
    return line.startswith(MARKER)


def now():
    t = time.time()
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t)) + ".%03d" % (int(t * 1000) % 1000) + \
        time.strftime(" %z", time.localtime(t))


def _append(run_dir, line):
    data = (line + "\n").encode(errors="replace")
    for name in LOGS:
        # Appended as the emulator and the logger append (O_APPEND), so no line of theirs is cut.
        fd = os.open(os.path.join(run_dir, name), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)


def mark_boot(run_dir, n, boots):
    _append(run_dir, "%sboot %d of %d at %s" % (MARKER, n, boots, now()))


def mark_exec(run_dir, command):
    _append(run_dir, "%sexec at %s: %s" % (MARKER, now(), " ".join(shlex.quote(w) for w in command)))


def last_marker(run_dir, name="flash.log"):
    """The last marker line of a log (the boot that runs or ran last), or None."""
    try:
        with open(os.path.join(run_dir, name), "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            # Markers are rare and the logs may be long: read backwards in pieces.
            end, tail = size, b""
            while end > 0:
                start = max(0, end - 65536)
                f.seek(start)
                tail = f.read(end - start) + tail
                lines = tail.split(b"\n")
                for line in reversed(lines[1:] if start else lines):
                    text = line.decode(errors="replace")
                    if is_marker(text):
                        return text
                tail = lines[0] if start else b""
                end = start
    except OSError:
        pass
    return None
