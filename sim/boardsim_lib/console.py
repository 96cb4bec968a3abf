"""The operator's side of the board's serial console, the same on every machine: the caller's terminal or
pipes, the simulator's own `[boardsim]` lines, Ctrl-] and Ctrl-T, and the relay between them and a powered
board until its boot is over.

A machine's boot (a `power` object, see relay()) brings the board's end of the console as one descriptor
and reports how the boot goes in the words of BootState.
"""
import errno
import fcntl
import os
import select
import signal
import termios
import time
import tty

from . import upload

ESCAPE = b"\x1d"  # Ctrl-]
REBOOT_GRACE = 10.0  # seconds the program has to exit after asking for a reboot
POWER_OFF_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)


def signal_name(n):
    try:
        return signal.Signals(n).name
    except ValueError:
        return "signal %d" % n


class Console:
    """The caller's side of the serial console: raw when standard input is a terminal (every key goes to
    the board, Ctrl-] powers off), plain bytes otherwise."""

    def __init__(self):
        self.interactive = os.isatty(0)
        self.saved = None
        self.stdin_open = True
        self.output_gone = False  # nobody reads the console any more (a closed pipe or terminal)
        self.at_line_start = True
        if self.interactive:
            self.saved = termios.tcgetattr(0)
            tty.setraw(0, termios.TCSANOW)

    def restore(self):
        if self.saved is not None:
            termios.tcsetattr(0, termios.TCSADRAIN, self.saved)
            self.saved = None

    def write(self, data):
        if not data:
            return
        if self.output_gone:
            return
        try:
            os.write(1, data)
        except OSError as e:
            if e.errno not in (errno.EPIPE, errno.EIO):
                raise
            self.output_gone = True
        self.at_line_start = data.endswith(b"\n")

    def line(self, text):
        """One of the simulator's own lines, on a line of its own."""
        end = b"\r\n" if self.interactive else b"\n"
        self.write((b"" if self.at_line_start else end) + b"[boardsim] " + text.encode() + end)


def window_size():
    """The caller's terminal size (struct winsize), or None without a terminal."""
    if os.isatty(0):
        try:
            return fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8)
        except OSError:
            pass
    return None


class Wakeup:
    """Signals turn into a readable pipe, so one select loop sees them."""

    def __init__(self, sigs):
        self.r, self.w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self.caught = []
        self.old = {s: signal.signal(s, self._catch) for s in sigs}

    def _catch(self, sig, frame):
        self.caught.append(sig)
        try:
            os.write(self.w, b"x")
        except OSError:
            pass

    def drain(self):
        try:
            os.read(self.r, 512)
        except OSError:
            pass
        caught, self.caught = self.caught, []
        return caught

    def close(self):
        for s, old in self.old.items():
            signal.signal(s, old)
        os.close(self.r)
        os.close(self.w)


class BootState:
    """How one boot went, from the machine's report lines:
      error TEXT         the boot could not be set up
      started            the program runs
      reboot             the board asked for a reboot
      exit N | signal N  how the program ended
      halt TEXT          the simulator took the power away (a power cut, devices that ended)
    """

    def __init__(self):
        self.pending = b""
        self.errors = []
        self.status = None  # ("exit", N) or ("signal", N)
        self.started = False
        self.reboot_requested = False
        self.halted = None

    def take(self, data):
        """The words of the lines data completed."""
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        words = []
        for raw in lines:
            word, _, rest = raw.decode(errors="replace").strip("\r").partition(" ")
            if word == "error":
                self.errors.append(rest)
            elif word in ("exit", "signal"):
                self.status = (word, int(rest))
            elif word == "reboot":
                self.reboot_requested = True
            elif word == "halt":
                self.halted = rest
            elif word == "started":
                self.started = True
            words.append(word)
        return words

    def ending(self):
        if self.status is None:
            return "powered off"
        kind, n = self.status
        if kind == "exit":
            return "exit status %d" % n
        return "killed by signal %d (%s)" % (n, signal_name(n))

    def exit_status(self):
        """A command's status as a shell gives it (128+N for signal N); None when it did not end."""
        if self.status is None:
            return None
        kind, n = self.status
        return n if kind == "exit" else 128 + n


def read_dry(fd, sink):
    """Relays everything the console holds. On a pty a read that finds nothing makes the kernel move what
    the board has just written across first, so afterwards nothing written before the call is left behind."""
    while True:
        try:
            data = os.read(fd, 65536)
        except (BlockingIOError, OSError):
            break
        if not data:
            break
        sink(data)


def relay(power, console, wake):
    """Relays the console until the boot is over. Returns "ended", "off" (Ctrl-] or a signal to the
    simulator) or "setup".

    power is one boot of a machine: power.console (the board's end of the serial line, read and written),
    power.fds() (what else to wait for), power.handle(ready, drain) (the report words of what became ready, or
    of a time power.wake_at() asked to be called at; drain() relays all the board has written),
    power.accepting_input (typed keys wait until it is true), power.ended, power.state (a BootState), power.off_sent,
    power.power_off(), power.resize(winsize) and power.finish() (waits until the boot is gone)."""
    to_board = b""
    deadline = None
    result = "ended"
    sending = upload.Upload(console) if console.interactive else None  # Ctrl-T (upload.py)
    board = power.console
    board_open = True  # until the board's end of the line reaches its end (its emulator is going away)

    def board_output(data):
        (sending.board_output if sending and sending.active else console.write)(data)
    try:
        os.set_blocking(board, False)
        while True:
            reads = ([board] if board_open else []) + [wake.r] + power.fds()
            reads += sending.fds() if sending else []
            if console.stdin_open and result != "off":
                reads.append(0)
            writes = [board] if to_board and power.accepting_input and board_open else []
            wakes = [t for t in (deadline, power.wake_at()) if t is not None]
            timeout = max(0.0, min(wakes) - time.monotonic()) if wakes else None
            r, w, _ = select.select(reads, writes, [], timeout)
            if wake.r in r:
                for sig in wake.drain():
                    if sig == signal.SIGWINCH:
                        power.resize(window_size())
                    else:
                        console.line("power off (%s)" % signal_name(sig))
                        result = "off"
                        power.power_off()
            if board in r:
                try:
                    data = os.read(board, 65536)
                    if data:
                        board_output(data)
                    else:
                        board_open = False
                except BlockingIOError:
                    pass
                except OSError:
                    board_open = False
            words = power.handle(r, lambda: read_dry(board, board_output))
            if sending and sending.sender:
                to_board += sending.ready(r)
            if 0 in r:
                data = os.read(0, 4096)
                if not data:
                    console.stdin_open = False
                elif console.interactive and ESCAPE in data:
                    to_board += data[:data.index(ESCAPE)]
                    console.line("power off (Ctrl-])")
                    result = "off"
                    power.power_off()
                elif sending and sending.active:
                    sending.keys(data)
                elif sending and upload.TRIGGER in data:
                    to_board += data[:data.index(upload.TRIGGER)]
                    sending.ask()
                else:
                    to_board += data
            if board in w and to_board:
                try:
                    done = os.write(board, to_board)
                    to_board = to_board[done:]
                except BlockingIOError:
                    pass
                except OSError:
                    to_board = b""  # the board's end is gone: the boot is ending
            for word in words:
                if word == "reboot" and deadline is None:
                    console.line("reboot requested")
                    deadline = time.monotonic() + REBOOT_GRACE
                elif word == "error":
                    result = "setup"
                elif word == "halt":
                    console.line(power.state.halted)
                    result = "off"
            if deadline is not None and time.monotonic() >= deadline and not power.off_sent:
                console.line("the program is still running %d s after the reboot request: power cycle"
                             % REBOOT_GRACE)
                power.power_off()
            if console.output_gone and result != "off":
                result = "off"  # the board would run on unseen and unreachable
                power.power_off()
            if power.ended:
                break
    finally:
        if sending:
            sending.stop()
        power.finish()
    if power.state.errors:
        result = "setup"
    # What the board wrote last is in the console already.
    read_dry(board, console.write)
    return result
