"""`boardsim boot`, `exec` and `demo`: power the board on and relay its serial console.

Each boot is a fresh set of namespaces started through nsinit.py (see there); this side builds the root
filesystem, owns the console's pty and the caller's terminal, prints the simulator's own lines and decides
whether to boot again.
"""
import argparse
import errno
import fcntl
import json
import os
import select
import signal
import socket
import subprocess
import sys
import termios
import time
import tty

from . import console_flush, devices, foreign, rootfs, runlog, upload
from .common import PYTHON, Board, SetupError, build_dir, how_to_build

NSINIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nsinit.py")
BOARD_ENV_PATH = "/bin:/sbin:/usr/bin:/usr/sbin"
ESCAPE = b"\x1d"  # Ctrl-]
REBOOT_GRACE = 10.0  # seconds the program has to exit after asking for a reboot
EXIT_OK, EXIT_OTHER, EXIT_SETUP, EXIT_REBOOT_PENDING = 0, 1, 2, 3
POWER_OFF_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)


def board_env():
    return {"PATH": BOARD_ENV_PATH, "TERM": os.environ.get("TERM") or "vt100"}


def set_death_signal_and_ignore_interrupt():
    """For the unshare at the top of a boot: it dies with the simulator (and takes the boot with it), and
    the interrupt key of the caller's terminal is not for it (the board's program resets it to default)."""
    import ctypes
    ctypes.CDLL(None).prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG
    signal.signal(signal.SIGINT, signal.SIG_IGN)


class BoardLock:
    """One simulator per board at a time: flock on BOARD/run/lock, which also holds the holder's pid and
    verb (boot or exec)."""

    def __init__(self, board, verb):
        self.board = board
        self.verb = verb
        self.fd = None

    def acquire(self):
        self.fd = os.open(self.board.lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.fd)
            self.fd = None
            return False
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, b"%d %s\n" % (os.getpid(), self.verb.encode()), 0)
        return True

    def release(self):
        if self.fd is not None:
            os.ftruncate(self.fd, 0)
            os.close(self.fd)
            self.fd = None


def clear_leftovers(board):
    """What a crashed run can leave in the host's view: mounts under BOARD/run (none are made there, but a
    run of another tool may have) and the old root filesystem."""
    real = os.path.realpath(board.run)
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4].replace("\\040", " ") for line in f]
    for point in sorted((p for p in points if p.startswith(real + "/")), key=len, reverse=True):
        subprocess.run(["umount", "-l", point], stdin=subprocess.DEVNULL, capture_output=True)
    rootfs.remove_tree(board.root)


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


def open_console_pty():
    """A fresh pty for the board's serial console: the master for the simulator, the slave's path for the
    board, default line settings at the console's 9600 bps."""
    master, slave = os.openpty()  # glibc opens the slave with O_NOCTTY: it does not become ours
    path = os.ttyname(slave)
    attrs = termios.tcgetattr(slave)
    attrs[0] = termios.ICRNL | termios.IXON | termios.BRKINT | termios.IMAXBEL
    attrs[1] = termios.OPOST | termios.ONLCR
    attrs[2] = termios.CS8 | termios.CREAD | termios.HUPCL
    attrs[3] = (termios.ICANON | termios.ECHO | termios.ECHOE | termios.ECHOK | termios.ISIG | termios.IEXTEN
                | termios.ECHOCTL | termios.ECHOKE)
    attrs[4] = attrs[5] = termios.B9600
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave, path


def copy_window_size(master):
    if os.isatty(0):
        try:
            size = fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8)
            fcntl.ioctl(master, termios.TIOCSWINSZ, size)
        except OSError:
            pass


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


class PowerOn:
    """One boot: the namespaces, with the program (or an exec'd command) on the board."""

    def __init__(self, board, opts, argv, mode, ttys0=None):
        self.board = board
        self.report_r, report_w = os.pipe2(os.O_CLOEXEC)
        control_r, self.control_w = os.pipe2(os.O_CLOEXEC)
        cfg = {
            "mode": mode, "root": board.root, "run": board.run, "user": board.user, "tftp": board.tftp,
            "devices_dir": board.devices,
            "devices_cmd": devices.emulator_command(board.path, board.devices, opts.fault or ()),
            "usb": os.path.abspath(opts.usb) if opts.usb else None,
            "usb_ready_after": None if opts.usb_never_ready else opts.usb_ready_after,
            "link": not opts.no_link, "ttyS0": ttys0, "console": "pty" if mode == "boot" else "inherit",
            "mount_user": mode == "exec", "argv": argv, "env": board_env(),
            "report_fd": report_w, "control_fd": control_r,
        }
        # The board's flushes of its console wait until the simulator has read it (console_flush.py).
        self.flush_hook, hook_board_end = None, None
        if mode == "boot":
            hook_end, hook_board_end = socket.socketpair()
            self.flush_hook = console_flush.FlushHook(hook_end)
            cfg["flush_hook_fd"] = hook_board_end.fileno()
        config = os.path.join(board.run, "boot.json")
        with open(config, "w") as f:
            json.dump(cfg, f, indent=1)
        cmd = ["unshare", "--pid", "--fork", "--kill-child", "--mount", "--propagation", "private",
               "--mount-proc", "--net", "--uts", "--ipc", PYTHON, NSINIT, "outer", config]
        boot_log = open(os.path.join(board.run, "boot.log"), "ab")
        try:
            interactive = mode == "exec"
            self.proc = subprocess.Popen(
                cmd, pass_fds=(report_w, control_r) + ((hook_board_end.fileno(),) if hook_board_end else ()),
                preexec_fn=set_death_signal_and_ignore_interrupt,
                start_new_session=not interactive,
                stdin=None if interactive else subprocess.DEVNULL,
                stdout=None if interactive else boot_log, stderr=None if interactive else boot_log)
        finally:
            boot_log.close()
            os.close(report_w)
            os.close(control_r)
            if hook_board_end:
                hook_board_end.close()
        self.exited = os.pidfd_open(self.proc.pid)
        self.pending = b""
        self.errors = []
        self.status = None  # ("exit", N) or ("signal", N)
        self.reboot_requested = False
        self.halted = None  # why the simulator took the power away (a power cut, the devices ended)
        self.off_sent = False
        self.report_eof = False

    def power_off(self):
        if not self.off_sent:
            self.off_sent = True
            try:
                os.write(self.control_w, b"off\n")
            except OSError:
                pass

    def read_reports(self):
        """Reads what the report pipe has: the words of the lines it completed, None when nothing came."""
        try:
            data = os.read(self.report_r, 4096)
        except BlockingIOError:
            return None
        if not data:
            self.report_eof = True
            return None
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        words = []
        for raw in lines:
            word, _, rest = raw.decode(errors="replace").partition(" ")
            if word == "error":
                self.errors.append(rest)
            elif word in ("exit", "signal"):
                self.status = (word, int(rest))
            elif word == "reboot":
                self.reboot_requested = True
            elif word == "halt":
                self.halted = rest
            words.append(word)
        return words

    def finish(self):
        """Waits until the whole boot is gone and collects the last reports."""
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.set_blocking(self.report_r, False)
        while self.read_reports() is not None:
            pass
        for fd in (self.report_r, self.control_w, self.exited):
            os.close(fd)
        if self.flush_hook:
            self.flush_hook.close()

    def ending(self):
        if self.status is None:
            return "powered off"
        kind, n = self.status
        if kind == "exit":
            return "exit status %d" % n
        return "killed by signal %d (%s)" % (n, signal_name(n))


def relay_boot(power, console, master, wake):
    """Relays the console until the boot is over. Returns "ended", "off" (Ctrl-] or a signal to the
    simulator) or "setup"."""
    to_board = b""
    deadline = None
    result = "ended"
    sending = upload.Upload(console) if console.interactive else None  # Ctrl-T (upload.py)

    def board_output(data):
        (sending.board_output if sending and sending.active else console.write)(data)
    try:
        os.set_blocking(master, False)
        os.set_blocking(power.report_r, False)
        while True:
            reads = [master, power.exited, wake.r] + ([] if power.report_eof else [power.report_r])
            reads += power.flush_hook.fds() if power.flush_hook else []
            reads += sending.fds() if sending else []
            if console.stdin_open and result != "off":
                reads.append(0)
            writes = [master] if to_board else []
            timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
            r, w, _ = select.select(reads, writes, [], timeout)
            if wake.r in r:
                for sig in wake.drain():
                    if sig == signal.SIGWINCH:
                        copy_window_size(master)
                    else:
                        console.line("power off (%s)" % signal_name(sig))
                        result = "off"
                        power.power_off()
            if master in r:
                try:
                    board_output(os.read(master, 65536))
                except (BlockingIOError, OSError):
                    pass
            if power.flush_hook:
                power.flush_hook.handle(r, lambda: read_dry(master, board_output))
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
            if master in w and to_board:
                try:
                    done = os.write(master, to_board)
                    to_board = to_board[done:]
                except BlockingIOError:
                    pass
            if power.report_r in r:
                for word in power.read_reports() or ():
                    if word == "reboot" and deadline is None:
                        console.line("reboot requested")
                        deadline = time.monotonic() + REBOOT_GRACE
                    elif word == "error":
                        result = "setup"
                    elif word == "halt":
                        console.line(power.halted)
                        result = "off"
            if deadline is not None and time.monotonic() >= deadline and not power.off_sent:
                console.line("the program is still running %d s after the reboot request: power cycle"
                             % REBOOT_GRACE)
                power.power_off()
            if console.output_gone and result != "off":
                result = "off"  # the board would run on unseen and unreachable
                power.power_off()
            if power.exited in r:
                break
    finally:
        if sending:
            sending.stop()
        power.finish()
    if power.errors:
        result = "setup"
    # What the board wrote last is in the pty already.
    read_dry(master, console.write)
    return result


def read_dry(master, sink):
    """Relays everything the console holds. A read that finds nothing makes the kernel move what the board
    has just written across the pty first, so afterwards nothing written before the call is left behind."""
    while True:
        try:
            data = os.read(master, 65536)
        except (BlockingIOError, OSError):
            break
        if not data:
            break
        sink(data)


def prepare(board, opts):
    rootfs.build_root(board.root)
    if opts.usb and not os.path.isdir(opts.usb):
        raise SetupError("--usb %s: not a directory" % opts.usb)
    try:
        devices.validate_faults(opts.fault or ())
        devices.emulator_path()
    except (ValueError, FileNotFoundError) as e:
        raise SetupError(str(e)) from None


def cmd_boot(args):
    board = Board(args.board)
    program = args.program or os.path.join(build_dir(), "fenixboot")
    if not args.program and not os.path.exists(program):
        raise SetupError("%s is missing: %s, or give --program" % (program, how_to_build()))
    lock = BoardLock(board, "boot")
    if not lock.acquire():
        raise SetupError("%s is running already (boardsim pid %s)" % (board.path, running_pid(board)))
    try:
        for log in ("flash.log", "i2c.log", rootfs.COMMANDS_LOG):
            open(os.path.join(board.run, log), "w").close()
        clear_leftovers(board)
        console = Console()
        wake = Wakeup(POWER_OFF_SIGNALS + (signal.SIGWINCH,))
        try:
            return boot_loop(board, args, program, console, wake)
        finally:
            wake.close()
            console.restore()
    finally:
        lock.release()


def boot_loop(board, args, program, console, wake):
    for n in range(1, args.boots + 1):
        if [s for s in wake.drain() if s in POWER_OFF_SIGNALS]:
            return EXIT_OTHER  # between two boots: the board stays off
        prepare(board, args)
        argv = foreign.board_argv(board.root, program)
        master, slave, slave_path = open_console_pty()
        try:
            copy_window_size(master)
            runlog.mark_boot(board.run, n, args.boots)
            console.line("power on: boot %d of %d" % (n, args.boots))
            power = PowerOn(board, args, argv, "boot", ttys0=slave_path)
            result = relay_boot(power, console, master, wake)
        finally:
            os.close(slave)
            os.close(master)
        if result == "setup":
            for e in power.errors:
                console.line("cannot boot: " + e)
            return EXIT_SETUP
        if result == "off":
            return EXIT_OTHER
        console.line("boot %d ended: %s%s" % (n, power.ending(),
                                               ", reboot requested" if power.reboot_requested else ""))
        if not power.reboot_requested:
            return EXIT_OK
        if n == args.boots:
            console.line("no boots left (--boots %d): staying off" % args.boots)
            return EXIT_REBOOT_PENDING
    return EXIT_OK


def running_pid(board):
    return lock_holder(board)[0]


def lock_holder(board):
    """(pid, verb) of the boardsim that holds the board; None for what cannot be read."""
    try:
        with open(board.lock) as f:
            words = f.read().split()
    except OSError:
        return None, None
    pid = int(words[0]) if words and words[0].isdigit() else None
    return pid, words[1] if len(words) > 1 else None


def board_init_pid(top):
    """The host pid of the running boot's board init (PID 1 of the board), below the boardsim process top."""
    todo = [top]
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if b"inner" in words and any(w.endswith(b"nsinit.py") for w in words) and b"unshare" not in words[0]:
            return pid
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return None


def exec_in_running_board(board, command):
    top, verb = lock_holder(board)
    if verb == "exec":
        # That board ends with its command, and everything that entered it with it: refuse rather than
        # have this command killed half-way when the other one ends.
        raise SetupError("%s is in use by another `boardsim exec` (pid %s): a command can enter a running "
                         "boot, not another exec; run it when that one has ended" % (board.path, top))
    init = board_init_pid(top) if top else None
    if not init:
        raise SetupError("%s is in use but no board is up in it yet" % board.path)
    argv = foreign.board_argv(board.root, command[0]) + command[1:]
    env = board_env()
    cmd = ["nsenter", "--target", str(init), "--mount", "--net", "--pid", "--",
           "env", "-i"] + ["%s=%s" % kv for kv in env.items()] + ["chroot", board.root] + argv
    done = subprocess.run(cmd, preexec_fn=lambda: os.umask(0o022))
    return done.returncode if done.returncode >= 0 else 128 - done.returncode


def cmd_exec(args):
    board = Board(args.board)
    command = args.command
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        raise SetupError("exec: give the command after --: boardsim exec BOARD -- CMD [ARG]...")
    lock = BoardLock(board, "exec")
    if not lock.acquire():
        return exec_in_running_board(board, command)
    try:
        clear_leftovers(board)
        prepare(board, args)
        argv = foreign.board_argv(board.root, command[0]) + command[1:]
        ttys0 = os.ttyname(0) if os.isatty(0) else None
        runlog.mark_exec(board.run, command)
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # the command has the terminal's interrupt key
        wake = Wakeup((signal.SIGTERM, signal.SIGHUP))
        power = PowerOn(board, args, argv, "exec", ttys0=ttys0)
        try:
            while True:
                reads = [power.exited, wake.r] + ([] if power.report_eof else [power.report_r])
                r, _, _ = select.select(reads, [], [])
                if wake.r in r and wake.drain():
                    power.power_off()
                if power.report_r in r:
                    power.read_reports()
                if power.exited in r:
                    break
        finally:
            wake.close()
        power.finish()
        if power.errors:
            for e in power.errors:
                print("boardsim: cannot run: " + e, file=sys.stderr)
            return EXIT_SETUP
        if power.halted:
            print("boardsim: " + power.halted, file=sys.stderr)
            return EXIT_OTHER
        if power.status is None:
            return EXIT_OTHER
        kind, n = power.status
        return n if kind == "exit" else 128 + n
    finally:
        lock.release()


def cmd_demo(args):
    from . import demo
    return demo.run(args)


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text) from None
    if value < 0:
        raise argparse.ArgumentTypeError("seconds must not be negative")
    return value


def positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text) from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be 1 or more")
    return value


def add_board_options(p):
    p.add_argument("board", help="board directory (made by `boardsim new`)")
    p.add_argument("--usb", metavar="DIR", help="plug in a USB stick holding the files of DIR (/mnt/usb)")
    ready = p.add_mutually_exclusive_group()
    ready.add_argument("--usb-ready-after", type=seconds, default=0.0, metavar="S",
                       help="the stick is ready (/tmp/usb appears) S seconds after the program starts")
    ready.add_argument("--usb-never-ready", action="store_true", help="the stick never becomes ready")
    p.add_argument("--no-link", action="store_true", help="eth0's cable unplugged: the lab host's port is down")
    p.add_argument("--fault", action="append", metavar="SPEC", help="a device fault (see sim/README.md)")


def guarded(func):
    def run(args):
        if os.environ.get("FENIX_BUILD"):  # made absolute, so every helper finds the same build
            os.environ["FENIX_BUILD"] = build_dir()
        if os.geteuid() != 0:
            print("boardsim: %s needs root (namespaces and mounts)" % args.verb, file=sys.stderr)
            return EXIT_SETUP
        try:
            return func(args)
        except SetupError as e:
            print("boardsim: " + str(e), file=sys.stderr)
            return EXIT_SETUP
    return run


def register(sub):
    p = sub.add_parser("boot", help="power the board on and relay its serial console",
                       description="Power the board on and relay its serial console (Ctrl-] powers off).")
    add_board_options(p)
    p.add_argument("--boots", type=positive, default=1, metavar="N", help="boot at most N times (default 1)")
    p.add_argument("--program", metavar="PATH",
                   help="the program to run instead of <build>/fenixboot (a host file, or a board command)")
    p.set_defaults(func=guarded(cmd_boot))

    p = sub.add_parser("exec", help="run a command in the board's environment (devices, /user, /tmp)",
                       description="Run CMD in the board's root filesystem with its devices, /user and a "
                                   "fresh /tmp (or inside the running boot of BOARD); exit with its status.")
    add_board_options(p)
    p.add_argument("command", nargs=argparse.REMAINDER, metavar="-- CMD [ARG]...")
    p.set_defaults(func=guarded(cmd_exec))

    p = sub.add_parser("demo", help="make a demo board with two application images and boot it")
    p.add_argument("dir", nargs="?", default=None, help="board directory (default: <build>/demo-board; ./demo-board when installed)")
    p.add_argument("--boots", type=positive, default=1, metavar="N", help="boot at most N times (default 1)")
    p.set_defaults(func=guarded(cmd_demo))

