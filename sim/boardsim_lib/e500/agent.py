"""The host's end of the board's command agent (sim/e500/board/agent.c): `boardsim exec` on the e500 machine
runs its command through one of the board's virtio ports, with the caller's standard input, output and
error relayed in frames (a type byte, a 4-byte big-endian length, the bytes; see agent.c)."""
import errno
import fcntl
import os
import select
import socket
import struct
import termios
import tty

from ..console import window_size


def frame(kind, data=b""):
    return kind + struct.pack(">I", len(data)) + data


class Frames:
    """Splits what the board sends into frames."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= 5:
            (n,) = struct.unpack(">I", self.buf[1:5])
            if len(self.buf) < 5 + n:
                break
            out.append((self.buf[:1], self.buf[5:5 + n]))
            self.buf = self.buf[5 + n:]
        return out


def connect(path_dir_fd, name):
    """A connection to the socket name in the directory open as path_dir_fd (a short path through /proc, as
    the board directory's own path may be longer than a socket address takes)."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    try:
        sock.connect("/proc/self/fd/%d/%s" % (path_dir_fd, name))
    except OSError:
        sock.close()
        raise
    return sock


def _write_all(fd, data):
    while data:
        try:
            n = os.write(fd, data)
        except BlockingIOError:
            select.select([], [fd], [])
            continue
        except OSError as e:
            if e.errno in (errno.EPIPE, errno.EIO):
                return False
            raise
        data = data[n:]
    return True


def run(sock, argv, env, programs=(), terminal=False, stop_fd=None, others=None):
    """Runs argv on the board with this process's standard input, output and error; programs is a list of
    (name, bytes) put into the board's /usr/local/bin first. Returns the agent's last word ("exit N",
    "signal N" or "error TEXT"), or None when the board went away or stop_fd became readable first.
    others: (fds, handle) to wait for meanwhile, handle(ready) called with what select returned."""
    for name, data in programs:
        sock.sendall(frame(b"P", name.encode() + b"\0" + data))
    words = b"".join(w.encode() + b"\0" for w in argv) + b"\0" + b"".join(
        ("%s=%s" % kv).encode() + b"\0" for kv in env.items())
    sock.sendall(frame(b"R", bytes([1 if terminal else 0]) + words))
    saved = None
    if terminal:
        saved = termios.tcgetattr(0)
        tty.setraw(0, termios.TCSANOW)
        size = window_size()
        if size:
            rows, cols = struct.unpack("HHHH", size)[:2]
            sock.sendall(frame(b"W", struct.pack(">HH", rows, cols)))
    frames = Frames()
    try:
        flags = fcntl.fcntl(0, fcntl.F_GETFL)
        stdin_open = True
    except OSError:  # no standard input at all
        flags, stdin_open = None, False
    try:
        while True:
            reads = [sock] + ([0] if stdin_open else []) + ([stop_fd] if stop_fd is not None else [])
            reads += others[0]() if others else []
            r, _, _ = select.select(reads, [], [])
            if others:
                others[1](r)
            if stop_fd is not None and stop_fd in r:
                return None
            if 0 in r:
                try:
                    data = os.read(0, 65536)
                except OSError:
                    data = b""
                if not data:
                    stdin_open = False
                sock.sendall(frame(b"I", data))
            if sock in r:
                data = sock.recv(65536)
                if not data:
                    return None
                for kind, payload in frames.feed(data):
                    if kind == b"O":
                        _write_all(1, payload)
                    elif kind == b"E":
                        _write_all(2, payload)
                    elif kind == b"X":
                        return payload.decode(errors="replace")
    except (BrokenPipeError, ConnectionResetError):
        return None
    finally:
        if flags is not None:
            fcntl.fcntl(0, fcntl.F_SETFL, flags)
        if saved is not None:
            termios.tcsetattr(0, termios.TCSADRAIN, saved)
