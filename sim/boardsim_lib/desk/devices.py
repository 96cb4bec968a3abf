"""Starting the device emulator (boardsim-devices) on a board directory and waiting for its files."""
import os
import subprocess
import time

from ..board import PARTITIONS
from ..common import build_dir, how_to_build

DEVICE_FILES = tuple("mtd-" + p for p in PARTITIONS) + ("i2c-0", "i2c-1")
USER_DIR = "user"  # BOARD/user passed through the mount (found by name, not listed)
_FLASH_OPS = ("read", "write", "erase", "getinfo")


def emulator_path():
    path = os.path.join(build_dir(), "boardsim-devices")
    if not os.access(path, os.X_OK):
        raise FileNotFoundError(f"no device emulator at {path}: {how_to_build()}")
    return path


def validate_faults(faults):
    """Raises ValueError for a spec boardsim-devices would refuse (same grammar as its --fault)."""
    for spec in faults:
        fields = spec.split(":")
        if len(fields) == 2 and fields[0] == "absent":
            if fields[1] not in PARTITIONS + ("i2c-0", "i2c-1"):
                raise ValueError(f"fault {spec}: absent: takes a partition, i2c-0 or i2c-1")
        elif spec == "eeprom:silent":
            pass
        elif len(fields) == 3 and fields[0] in ("i2c-0", "i2c-1") and fields[1] == "transfer":
            _count(spec, fields[2], "the transfer number")
        elif len(fields) == 3 and fields[:2] == ["cut", "flash"]:
            _count(spec, fields[2], "the request number")
        elif len(fields) >= 4 and fields[:2] == ["cut", "user"]:
            name, count = spec[len("cut:user:"):].rpartition(":")[::2]
            at_bytes = count.isascii() and count.isdigit() and len(count) <= 12
            if ((not at_bytes and count not in ("fsync", "rename")) or not name or name.startswith("/")
                    or "/../" in "/" + name + "/"):
                raise ValueError(f"fault {spec}: expected cut:user:FILE:BYTES, cut:user:FILE:fsync or "
                                 "cut:user:FILE:rename, FILE a path under /user (images/image1), BYTES a "
                                 "whole number")
        elif len(fields) == 2 and fields[1] == "size0" and fields[0] in PARTITIONS:
            pass
        elif len(fields) == 3 and fields[0] in PARTITIONS:
            if fields[1] not in _FLASH_OPS:
                raise ValueError(f"fault {spec}: the operation must be read, write, erase or getinfo")
            _count(spec, fields[2], "the request number")
        else:
            raise ValueError(f"fault {spec}: expected PART:OP:N, PART:size0, absent:NAME, eeprom:silent, "
                             "i2c-B:transfer:N, cut:flash:N, cut:user:FILE:BYTES, cut:user:FILE:fsync or "
                             f"cut:user:FILE:rename (PART one of {', '.join(PARTITIONS)})")


def _count(spec, text, what):
    if not text.isdigit() or int(text) < 1 or len(text) > 9:
        raise ValueError(f"fault {spec}: {what} must be a whole number from 1")


def expected_files(faults):
    absent = {f.split(":", 1)[1] for f in faults if f.startswith("absent:")}
    return [name for name in DEVICE_FILES if name.removeprefix("mtd-") not in absent]


def emulator_command(board, mount_dir, faults=()):
    validate_faults(faults)
    # Absolute paths: the caller may start it from another directory inside the board's namespace.
    cmd = [emulator_path(), "--board", os.path.abspath(board), "--mount", os.path.abspath(mount_dir)]
    for spec in faults:
        cmd += ["--fault", spec]
    return cmd


def wait_ready(mount_dir, proc, timeout=10):
    """Returns once mount_dir is the emulator's mount; raises RuntimeError (with the emulator's standard
    error when it was piped) if the emulator exits first or the time runs out.

    The mount is looked for in proc's own mount namespace (/proc/PID/mountinfo), so proc may be the
    emulator itself or a wrapper that entered the board's namespace first (unshare --mount ... or a shell
    inside it)."""
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            err = proc.stderr.read() if proc.stderr else ""
            if isinstance(err, bytes):
                err = err.decode(errors="replace")
            raise RuntimeError(f"boardsim-devices exited with status {proc.returncode}: {err.strip()}")
        if _is_fuse_mount(mount_dir, proc.pid):
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"boardsim-devices did not mount {mount_dir} within {timeout} s")
        time.sleep(0.01)


def _is_fuse_mount(mount_dir, pid="self"):
    target = os.path.realpath(mount_dir)
    try:
        with open(f"/proc/{pid}/mountinfo") as f:
            for line in f:
                fields = line.split()
                sep = fields.index("-")
                point = fields[4].replace("\\040", " ")
                if point == target and fields[sep + 1].startswith("fuse"):
                    return True
    except OSError:
        pass
    return False


def start(board, mount_dir, faults=()):
    """Starts the emulator and waits for its mount; the caller stops it with stop()."""
    proc = subprocess.Popen(emulator_command(board, mount_dir, faults), stdin=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        wait_ready(mount_dir, proc)
    except BaseException:
        stop(proc, mount_dir)
        raise
    return proc


def stop(proc, mount_dir, timeout=10):
    """SIGTERM: the emulator unmounts and exits; if it does not, it is killed and the mount taken down."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if _is_fuse_mount(mount_dir):
        subprocess.run(["umount", "-l", os.fspath(mount_dir)], check=False)
    return proc.returncode
