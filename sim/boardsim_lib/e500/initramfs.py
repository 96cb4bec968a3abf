"""The e500 board's root filesystem: an initramfs (a newc cpio archive) made on the host from busybox, the
board's init, set-up scripts and command agent, and the simulator's stand-ins built for PowerPC.

It holds what the desk machine's root holds, with busybox's own applets where the board's kernel has the real
thing (mount with jffs2, flash_eraseall on MTD character devices, reboot to the board's init, rx). What
changes from boot to boot (the program, the settings) comes on a disk of its own (settings.py), so the
archive is made once per build and kept in build-e500/boot/, rebuilt when one of its files changed.
"""
import hashlib
import os
import stat

from . import build
from ..common import STANDIN_TREE, SetupError

# Stand-ins of the desk machine that the e500 board does not need: its kernel mounts jffs2 itself, and its
# init takes busybox's reboot signal.
DESK_ONLY = {"bin/mount", "sbin/reboot"}
# The shell and tftp are busybox's behind the record of commands (sim/standins/cmdlog.c), as on the desk.
LOGGED = {"/bin/sh": "cmdlog-sh", "/usr/bin/tftp": "cmdlog-tftp"}
DIRS = ("bin", "sbin", "usr/bin", "usr/sbin", "usr/local/bin", "lib", "etc/boardsim", "dev", "proc", "sys",
        "tmp", "run", "user", "mnt/usb", "var/log/boardsim", "root")
PPC_LIBRARIES = ("ld.so.1", "libc.so.6")  # what the DUMA stand-in (a shared object) needs to be loaded
PASSWD = b"root:x:0:0:root:/root:/bin/sh\n"
GROUP = b"root:x:0:\n"


def _header(name, mode, size, ino, nlink=1, rdev=(0, 0)):
    name_bytes = name.encode() + b"\0"
    fields = (ino, mode, 0, 0, nlink, 0, size, 0, 0, rdev[0], rdev[1], len(name_bytes), 0)
    head = b"070701" + b"".join(b"%08x" % f for f in fields) + name_bytes
    return head + b"\0" * (-len(head) % 4)


def cpio(entries):
    """A newc archive of entries: (path without the leading /, mode, bytes) for directories (no bytes),
    files and symbolic links (the target as bytes)."""
    out = bytearray()
    for ino, (name, mode, data) in enumerate(entries, start=1):
        data = data or b""
        out += _header(name, mode, len(data), ino, nlink=2 if stat.S_ISDIR(mode) else 1)
        out += data + b"\0" * (-len(data) % 4)
    out += _header("TRAILER!!!", 0, 0, 0)
    return bytes(out + b"\0" * (-len(out) % 512))


def _source(path):
    if not os.path.exists(path):
        raise SetupError("%s is missing: the e500 machine runs from a source tree (sim/e500)" % path)
    return path


def sources():
    """(path in the root, host file, mode) of every file the root is made of."""
    files = [("init", build.part("board", "init"), 0o755),
             ("sbin/boardsim-agent", build.part("board", "boardsim-agent"), 0o755),
             ("bin/busybox", build.part("busybox"), 0o755),
             ("etc/boardsim/rc", _source(os.path.join(build.BOARD_SOURCES, "rc")), 0o755),
             ("etc/boardsim/hotplug", _source(os.path.join(build.BOARD_SOURCES, "hotplug")), 0o755),
             ("lib/libduma.so.0.0.0", build.part("board", "libduma.so.0.0.0"), 0o755)]
    files += [(path.lstrip("/"), build.part("board", logger), 0o755) for path, logger in LOGGED.items()]
    for lib in PPC_LIBRARIES:
        files.append(("lib/" + lib, os.path.realpath(os.path.join(build.PPC_SYSROOT, "lib", lib)), 0o755))
    for top, _, names in os.walk(STANDIN_TREE):
        for name in sorted(names):
            source = os.path.join(top, name)
            path = os.path.relpath(source, STANDIN_TREE)
            if path not in DESK_ONLY:
                files.append((path, source, os.stat(source).st_mode & 0o777))
    return files


def applet_links(taken):
    """busybox's applets as links to it, where no other file of the root has that path."""
    with open(build.part("busybox.links")) as f:
        paths = [line.strip().lstrip("/") for line in f if line.strip()]
    return [(p, stat.S_IFLNK | 0o777, b"/bin/busybox") for p in paths
            if p not in taken and p != "linuxrc" and not p.startswith("bin/busybox")]


def entries():
    files = sources()
    taken = {path for path, _, _ in files}
    out = []
    made = set()

    def directory(path):
        parts = path.split("/")
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d and d not in made:
                made.add(d)
                out.append((d, stat.S_IFDIR | (0o1777 if d == "tmp" else 0o755), None))
    for d in DIRS:
        directory(d)
    for path, source, mode in files:
        directory(os.path.dirname(path))
        with open(source, "rb") as f:
            out.append((path, stat.S_IFREG | mode, f.read()))
    for path, mode, target in applet_links(taken):
        directory(os.path.dirname(path))
        out.append((path, mode, target))
    out.append(("etc/passwd", stat.S_IFREG | 0o644, PASSWD))
    out.append(("etc/group", stat.S_IFREG | 0o644, GROUP))
    return out


def fingerprint():
    """Changes when a file the root is made of changes."""
    h = hashlib.sha256()
    for path, source, mode in sources() + [("busybox.links", build.part("busybox.links"), 0)]:
        st = os.stat(source)
        h.update(("%s %s %d %d %o\n" % (path, source, st.st_size, st.st_mtime_ns, mode)).encode())
    h.update(open(__file__, "rb").read())
    return h.hexdigest()


def initramfs():
    """The archive's path in build-e500/boot/, made afresh when its files changed. Boards booting side by
    side may make it at the same time: each writes its own file and renames it into place."""
    boot = os.path.join(build.e500_dir(), "boot")
    os.makedirs(boot, exist_ok=True)
    path = os.path.join(boot, "initramfs.cpio")
    stamp = fingerprint()
    try:
        with open(path + ".stamp") as f:
            if f.read().strip() == stamp and os.path.exists(path):
                return path
    except OSError:
        pass
    tmp = "%s.%d" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(cpio(entries()))
    os.replace(tmp, path)
    with open(tmp + ".stamp", "w") as f:
        f.write(stamp + "\n")
    os.replace(tmp + ".stamp", path + ".stamp")
    return path


def board_paths():
    """The paths of the root's files, links and directories (without the leading /)."""
    files = sources()
    taken = {path for path, _, _ in files}
    paths = taken | {p for p, _, _ in applet_links(taken)} | {"etc/passwd", "etc/group"}
    for p in list(paths) + list(DIRS):
        while "/" in p:
            p = p.rsplit("/", 1)[0]
            paths.add(p)
    return paths | set(DIRS)
