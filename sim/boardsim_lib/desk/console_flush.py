"""Keeps what the board wrote to its console when the board flushes the line.

A board's UART sends what was written before a tcdrain returns, so the flush that follows discards nothing
that was printed. The console here is a pty: its tcdrain returns at once and a tcflush(TCOFLUSH) discards
the bytes the kernel has not yet moved to the simulator's side, which loses instruction lines printed just
before a line switch. So the board's processes run under a seccomp filter that hands every TCFLSH ioctl to
the simulator first (user notification): the simulator reads the console dry, which also makes the kernel
move the pending bytes across, and only then lets the flush go on.

Board side: `install(sock_fd)` in the program's process just before exec. Simulator side: `FlushHook`.
"""
import ctypes
import fcntl
import os
import platform
import select
import socket
import struct

TCFLSH = 0x540B
# (AUDIT_ARCH_..., the ioctl system call's number)
ARCHES = {"x86_64": (0xC000003E, 16), "aarch64": (0xC00000B7, 29)}
SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER = 1, 8
SECCOMP_RET_USER_NOTIF, SECCOMP_RET_ALLOW = 0x7FC00000, 0x7FFF0000
SECCOMP_USER_NOTIF_FLAG_CONTINUE = 1
NOTIF_RECV, NOTIF_SEND = 0xC0502100, 0xC0182101  # _IOWR('!', 0/1, struct seccomp_notif / _resp)
SYS_SECCOMP = {"x86_64": 317, "aarch64": 277}


def _filter_program(arch, ioctl_nr):
    # seccomp_data: nr at 0, arch at 4, args[1] (the request, low word on these little-endian hosts) at 24.
    ld, jeq, ret = 0x20, 0x15, 0x06
    code = [(ld, 0, 0, 4), (jeq, 0, 5, arch), (ld, 0, 0, 0), (jeq, 0, 3, ioctl_nr), (ld, 0, 0, 24),
            (jeq, 0, 1, TCFLSH), (ret, 0, 0, SECCOMP_RET_USER_NOTIF), (ret, 0, 0, SECCOMP_RET_ALLOW)]
    return b"".join(struct.pack("HBBI", *c) for c in code), len(code)


# The lines install() adds to BOARD/run/boot.log: not markers (those start with "[boardsim] ", runlog.py).
INSTALLED = "console flush: filter installed"
NOT_INSTALLED = "console flush: no filter (%s): a flush of the console may drop what was printed just before it"


def _note(log_path, line):
    if log_path is None:
        return
    try:
        fd = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            os.write(fd, (line + "\n").encode(errors="replace"))
        finally:
            os.close(fd)
    except OSError:
        pass


def _install_filter(sock):
    """Installs the filter and sends its listener; the reason when it cannot, or None."""
    machine = platform.machine()
    if machine not in ARCHES or machine not in SYS_SECCOMP:
        return "no seccomp filter for the architecture %s" % machine
    code, length = _filter_program(*ARCHES[machine])
    buf = ctypes.create_string_buffer(code)
    prog = ctypes.create_string_buffer(struct.pack("HxxxxxxQ", length, ctypes.addressof(buf)))
    libc = ctypes.CDLL(None, use_errno=True)
    listener = libc.syscall(SYS_SECCOMP[machine], SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, prog)
    if listener < 0:
        e = ctypes.get_errno()
        return "seccomp with a user notification listener: %s" % os.strerror(e)
    try:
        socket.send_fds(sock, [b"L"], [listener])
    finally:
        os.close(listener)
    return None


def install(sock_fd, log_path=None):
    """Puts this process (and what it execs and starts) under the filter and sends the listener over the
    socket. Without the filter the console stays a plain pty and the boot goes on; either way one line in
    log_path (BOARD/run/boot.log) says which."""
    sock = socket.socket(fileno=sock_fd)
    try:
        reason = _install_filter(sock)
    except OSError as e:
        reason = "%s: %s" % (type(e).__name__, e.strerror or e)
    finally:
        sock.close()
    _note(log_path, INSTALLED if reason is None else NOT_INSTALLED % reason)


class FlushHook:
    """The simulator's end: select on fds(), then call handle() with what select returned."""

    def __init__(self, sock):
        self.sock = sock
        self.listener = None

    def fds(self):
        return [f for f in (self.sock.fileno() if self.sock else None, self.listener) if f is not None]

    def handle(self, ready, drain):
        """drain() reads the console dry; it runs before a board's flush may go on."""
        if self.sock and self.sock.fileno() in ready:
            try:
                _, fds, _, _ = socket.recv_fds(self.sock, 1, 1)
            except OSError:
                fds = []
            self.sock.close()
            self.sock = None
            self.listener = fds[0] if fds else None
        if self.listener is not None and self.listener in ready:
            p = select.poll()
            p.register(self.listener, select.POLLIN)
            events = dict(p.poll(0)).get(self.listener, 0)
            if not events & select.POLLIN:
                if events & (select.POLLHUP | select.POLLERR):
                    self.close()  # every process of the board has ended
                return
            notif = bytearray(80)
            try:
                fcntl.ioctl(self.listener, NOTIF_RECV, notif)
            except OSError:
                return  # the caller was killed meanwhile
            drain()
            reply = bytearray(struct.pack("QqiI", struct.unpack_from("Q", notif)[0], 0, 0,
                                          SECCOMP_USER_NOTIF_FLAG_CONTINUE))
            try:
                fcntl.ioctl(self.listener, NOTIF_SEND, reply)
            except OSError:
                pass

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None
        if self.listener is not None:
            os.close(self.listener)  # a flush still waiting then fails with ENOSYS instead of hanging
            self.listener = None
