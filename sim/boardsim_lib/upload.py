"""Ctrl-T on a terminal console: send a file to the board with lrzsz's `sx -k FILE`, as a terminal
program's upload does. boardsim asks for the file name on the console, then relays between sx and the
board until sx ends; meanwhile the board's output goes to sx and sx's messages to the terminal."""
import os
import subprocess

TRIGGER = b"\x14"  # Ctrl-T


class Upload:
    def __init__(self, console):
        self.console = console
        self.name = None     # the file name being typed, or None
        self.sender = None   # the running sx
        self.held = b""      # board output while the name is asked: shown afterwards
        self.to_board = b""  # what sx sent, for the board
        self.given = b""     # the last of the board's output given to sx

    @property
    def active(self):
        return self.name is not None or self.sender is not None

    def fds(self):
        return [f.fileno() for f in (self.sender.stdout, self.sender.stderr) if not f.closed] if self.sender else []

    def ask(self):
        self.console.write(b"\r\n[boardsim] send a file by XMODEM (sx -k), file name (empty: cancel): ")
        self.name = b""

    def keys(self, data):
        """Keys typed while asking (a small line editor) or during the transfer (ignored)."""
        if self.name is None:
            return
        for b in data:
            c = bytes([b])
            if c in (b"\r", b"\n"):
                self._start(self.name.decode(errors="replace"))
                return
            if c in (b"\x7f", b"\b"):
                if self.name:
                    self.name = self.name[:-1]
                    self.console.write(b"\b \b")
            elif c == b"\x03":
                self._end("upload cancelled")
                return
            elif b >= 0x20:
                self.name += c
                self.console.write(c)

    def board_output(self, data):
        """Where the board's console output goes while an upload is under way."""
        if self.sender:
            self.given = (self.given + data)[-8192:]
            try:
                self.sender.stdin.write(data)
                self.sender.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass
        else:
            self.held += data

    def _start(self, name):
        self.name = None
        self.console.write(b"\r\n")
        path = os.path.expanduser(name.strip())
        if not path:
            self._end("upload cancelled")
            return
        if not os.path.isfile(path):
            self._end("upload: %s is not a file" % path)
            return
        self.console.line("sending %s with sx -k; the board's output is hidden until it ends" % path)
        self.sender = subprocess.Popen(["sx", "-k", path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, bufsize=0)

    def ready(self, fds):
        """Relays what sx wrote; returns the bytes for the board."""
        s = self.sender
        if s and not s.stderr.closed and s.stderr.fileno() in fds:
            data = os.read(s.stderr.fileno(), 4096)
            if data:
                self.console.write(data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
            else:
                s.stderr.close()
        if s and not s.stdout.closed and s.stdout.fileno() in fds:
            data = os.read(s.stdout.fileno(), 65536)
            if data:
                self.to_board += data
            else:
                s.stdout.close()
        if s and s.stdout.closed and s.stderr.closed:
            status = s.wait()
            try:
                s.stdin.close()
            except BrokenPipeError:
                pass
            self.sender = None
            # What the board wrote after its final ACK reached sx before sx ended: it is the terminal's.
            after = self.given[self.given.rfind(b"\x06") + 1:] if status == 0 else b""
            self.given = b""
            self._end("upload ended: sx exit status %d" % status)
            self.console.write(after)
        out, self.to_board = self.to_board, b""
        return out

    def _end(self, message):
        self.name = None
        self.console.line(message)
        held, self.held = self.held, b""
        self.console.write(held)

    def stop(self):
        if self.sender:
            self.sender.kill()
            self.sender.wait()
            self.sender = None
