"""The board's root filesystem, laid out afresh under BOARD/run/root for every boot.

busybox (Debian's busybox-static) with only the applets the board's software uses linked; the stand-ins of
sim/standins/root (shell scripts) and <build>/standins (flash_eraseall, rx, libduma.so.0.0.0, and the
loggers in front of /bin/sh and tftp that write BOARD/run/commands.log); the mount points the simulator fills
(/dev nodes, /tmp, /user, /mnt/usb, /proc). A program from the host (the board program, a test program) is copied to /usr/local/bin, with the shared
libraries `ldd` names when it is dynamic.
"""
import os
import shutil
import subprocess

from ..common import STANDIN_TREE, SetupError, build_file, install_hint
from .devices import DEVICE_FILES

BUSYBOX = "/bin/busybox"
BOARD_PATH = ("/bin", "/sbin", "/usr/bin", "/usr/sbin")
HOST_PROGRAM_DIR = "/usr/local/bin"

# busybox applets, linked where the board has them (busybox runs the applet its link is named after). First
# what the board program runs, then what the stand-ins run, then a few for an engineer at the board's shell.
APPLETS = (
    "/bin/tar", "/bin/gunzip", "/bin/rm", "/bin/mkdir", "/bin/mv", "/bin/cp", "/bin/touch",
    "/bin/chmod", "/bin/umount", "/usr/bin/find", "/usr/bin/md5sum", "/sbin/ifconfig",
    "/sbin/route",
    "/sbin/udhcpc",
    "/bin/cat", "/bin/ls", "/bin/ps", "/bin/sleep", "/bin/grep", "/bin/stty", "/usr/bin/hexdump",
)

# The shell and tftp (the one program the board program starts without a shell) are busybox's behind a
# logger that records each start in COMMANDS_LOG: the file of that name in BOARD/run, hard-linked into the
# root, so it outlives the root of one boot and `boardsim boot` empties it once when it starts.
LOGGED_APPLETS = {"/bin/sh": "cmdlog-sh", "/usr/bin/tftp": "cmdlog-tftp"}
COMMANDS_LOG = "commands.log"
BOARD_COMMANDS_LOG = "/var/log/boardsim/commands.log"

# Mount points and device nodes; the board's init binds the real ones over them.
DEV_NODES = ("null", "zero", "tty", "ttyS0") + DEVICE_FILES
DIRS = ("bin", "sbin", "usr/bin", "usr/sbin", "usr/local/bin", "lib", "etc", "dev",
        "dev/mtd-user", "tmp", "user", "mnt/usb", "proc", "var/run", "var/log/boardsim", "root")

def _inside(root, path):
    return os.path.join(root, path.lstrip("/"))


def _copy(source, root, target, mode=None):
    dest = _inside(root, target)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copyfile(source, dest)
    os.chmod(dest, mode if mode is not None else os.stat(source).st_mode & 0o7777)


def shared_libraries(path):
    """The files the dynamic loader maps for path (the loader itself included); none for a static
    executable or a script."""
    done = subprocess.run(["ldd", path], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        return []
    libs = []
    for line in done.stdout.splitlines():
        words = line.split()
        if "=>" in words:
            i = words.index("=>")
            if i + 1 < len(words) and words[i + 1].startswith("/"):
                libs.append(words[i + 1])
        elif words and words[0].startswith("/"):
            libs.append(words[0])
    return libs


def copy_with_libraries(source, root, target):
    _copy(source, root, target)
    for lib in shared_libraries(source):
        if not os.path.exists(_inside(root, lib)):
            _copy(os.path.realpath(lib), root, lib)


def remove_tree(path):
    """Removes a root left by an earlier boot; refuses one that still has something mounted in it."""
    if not os.path.lexists(path):
        return
    real = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].replace("\\040", " ")
            if point == real or point.startswith(real + "/"):
                raise SetupError("%s is still mounted: take it down first (umount -l %s)" % (point, point))
    shutil.rmtree(path)


def build_root(root):
    """Lays out a fresh root filesystem at root."""
    remove_tree(root)
    for d in DIRS:
        os.makedirs(_inside(root, d), exist_ok=True)
    os.chmod(_inside(root, "tmp"), 0o1777)
    if not os.path.exists(BUSYBOX):
        raise SetupError("%s is missing: %s" % (BUSYBOX, install_hint("busybox-static")))
    _copy(BUSYBOX, root, "/bin/busybox", 0o755)
    for path in APPLETS:
        os.symlink("/bin/busybox", _inside(root, path))
    for path, logger in LOGGED_APPLETS.items():
        _copy(build_file("standins", logger, what="the record of commands"), root, path, 0o755)
    # The root lies in BOARD/run, next to the record.
    record = os.path.join(os.path.dirname(os.path.abspath(root)), COMMANDS_LOG)
    open(record, "a").close()
    os.link(record, _inside(root, BOARD_COMMANDS_LOG))
    for top, _, files in os.walk(STANDIN_TREE):
        for name in files:
            source = os.path.join(top, name)
            _copy(source, root, "/" + os.path.relpath(source, STANDIN_TREE))
    _copy(build_file("standins", "flash_eraseall", what="the flash_eraseall stand-in"), root,
          "/usr/sbin/flash_eraseall")
    copy_with_libraries(build_file("standins", "libduma.so.0.0.0", what="the DUMA stand-in"), root,
                        "/lib/libduma.so.0.0.0")
    _copy(build_file("standins", "rx", what="the XMODEM receiver stand-in"), root, "/usr/bin/rx")
    for node in DEV_NODES:
        open(_inside(root, "/dev/" + node), "w").close()
    with open(_inside(root, "/etc/passwd"), "w") as f:
        f.write("root:x:0:0:root:/root:/bin/sh\n")
    with open(_inside(root, "/etc/group"), "w") as f:
        f.write("root:x:0:\n")


def board_program(root, path):
    """The path on the board of the program named path: a command of the board's own (an absolute path in
    the root, or a name on the board's PATH) runs as it is; a host file is copied to /usr/local/bin."""
    if "/" not in path:
        for d in BOARD_PATH:
            if os.path.lexists(_inside(root, d + "/" + path)):
                return d + "/" + path
        raise SetupError("%s: no such command on the board (PATH=%s)" % (path, ":".join(BOARD_PATH)))
    if os.path.isabs(path) and os.path.lexists(_inside(root, path)):
        return path
    if not os.path.isfile(path):
        raise SetupError("%s: no such file" % path)
    if not os.access(path, os.X_OK):
        raise SetupError("%s: not executable" % path)
    target = HOST_PROGRAM_DIR + "/" + os.path.basename(path)
    copy_with_libraries(os.path.abspath(path), root, target)
    return target
