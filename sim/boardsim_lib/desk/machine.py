"""The desk machine: the board program runs on the host's own kernel, in namespaces of its own, against the
device emulator's FUSE files (flash, I2C), a veth lab network and a pty as the serial console.

Each boot is a fresh set of namespaces started through nsinit.py (see there); this side builds the root
filesystem, owns the console's pty and hands the board's flushes of it to the relay (console_flush.py).
"""
import fcntl
import json
import os
import select
import signal
import socket
import subprocess
import termios

from . import console_flush, devices, foreign, rootfs
from ..common import PYTHON, SetupError, build_dir, how_to_build
from ..console import BootState

NAME = "desk"
NSINIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nsinit.py")
BOARD_ENV_PATH = "/bin:/sbin:/usr/bin:/usr/sbin"


def board_env():
    return {"PATH": BOARD_ENV_PATH, "TERM": os.environ.get("TERM") or "vt100"}


def set_death_signal_and_ignore_interrupt():
    """For the unshare at the top of a boot: it dies with the simulator (and takes the boot with it), and
    the interrupt key of the caller's terminal is not for it (the board's program resets it to default)."""
    import ctypes
    ctypes.CDLL(None).prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def default_program():
    program = os.path.join(build_dir(), "fenixboot")
    if not os.path.exists(program):
        raise SetupError("%s is missing: %s, or give --program" % (program, how_to_build()))
    return program


def clear_leftovers(board):
    """What a crashed run can leave in the host's view: mounts under BOARD/run (none are made there, but a
    run of another tool may have) and the old root filesystem."""
    real = os.path.realpath(board.run)
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4].replace("\\040", " ") for line in f]
    for point in sorted((p for p in points if p.startswith(real + "/")), key=len, reverse=True):
        subprocess.run(["umount", "-l", point], stdin=subprocess.DEVNULL, capture_output=True)
    rootfs.remove_tree(board.root)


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
        os.set_blocking(self.report_r, False)
        self.exited = os.pidfd_open(self.proc.pid)
        self.state = BootState()
        self.ended = False
        self.off_sent = False
        self.report_eof = False
        self.console = None
        self.accepting_input = True  # the pty keeps what is typed until the program reads it
        self.master = self.slave = None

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
        return self.state.take(data)

    def fds(self):
        fds = [self.exited] + ([] if self.report_eof else [self.report_r])
        return fds + (self.flush_hook.fds() if self.flush_hook else [])

    def wake_at(self):
        return None

    def handle(self, ready, drain):
        if self.flush_hook:
            self.flush_hook.handle(ready, drain)
        words = (self.read_reports() or []) if self.report_r in ready else []
        if self.exited in ready:
            self.ended = True
        return words

    def resize(self, size):
        if size and self.master is not None:
            try:
                fcntl.ioctl(self.master, termios.TIOCSWINSZ, size)
            except OSError:
                pass

    def finish(self):
        """Waits until the whole boot is gone and collects the last reports."""
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        while self.read_reports() is not None:
            pass
        for fd in (self.report_r, self.control_w, self.exited):
            os.close(fd)
        if self.flush_hook:
            self.flush_hook.close()

    def close(self):
        """Lets go of the console once its last output is relayed."""
        for fd in (self.slave, self.master):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = self.console = None


def prepare(board, opts):
    """Checks and lays out what a boot or a command needs: the root filesystem, the stick, the faults."""
    rootfs.build_root(board.root)
    if opts.usb and not os.path.isdir(opts.usb):
        raise SetupError("--usb %s: not a directory" % opts.usb)
    try:
        devices.validate_faults(opts.fault or ())
        devices.emulator_path()
    except (ValueError, FileNotFoundError) as e:
        raise SetupError(str(e)) from None


def power_on(board, opts, program, size=None):
    """Boots the board with program on its console; the boot for console.relay()."""
    prepare(board, opts)
    argv = foreign.board_argv(board.root, program)
    master, slave, slave_path = open_console_pty()
    try:
        if size:
            fcntl.ioctl(master, termios.TIOCSWINSZ, size)
        power = PowerOn(board, opts, argv, "boot", ttys0=slave_path)
    except BaseException:
        os.close(slave)
        os.close(master)
        raise
    power.master, power.slave, power.console = master, slave, master
    return power


def exec_command(board, opts, command):
    """Runs command on a board that is off, with the caller's standard input and output; the BootState."""
    from ..console import Wakeup
    clear_leftovers(board)
    prepare(board, opts)
    argv = foreign.board_argv(board.root, command[0]) + command[1:]
    ttys0 = os.ttyname(0) if os.isatty(0) else None
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the command has the terminal's interrupt key
    wake = Wakeup((signal.SIGTERM, signal.SIGHUP))
    power = PowerOn(board, opts, argv, "exec", ttys0=ttys0)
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
    return power.state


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


def exec_running(board, top, command):
    """Runs command inside the running boot that the boardsim process top holds; its exit status."""
    init = board_init_pid(top) if top else None
    if not init:
        raise SetupError("%s is in use but no board is up in it yet" % board.path)
    argv = foreign.board_argv(board.root, command[0]) + command[1:]
    env = board_env()
    cmd = ["nsenter", "--target", str(init), "--mount", "--net", "--pid", "--",
           "env", "-i"] + ["%s=%s" % kv for kv in env.items()] + ["chroot", board.root] + argv
    done = subprocess.run(cmd, preexec_fn=lambda: os.umask(0o022))
    return done.returncode if done.returncode >= 0 else 128 - done.returncode


def start_boot_command(board):
    """What `boardsim boot` does once before its first boot: the logs start afresh, a crashed run's
    leftovers go."""
    for log in ("flash.log", "i2c.log", rootfs.COMMANDS_LOG):
        open(os.path.join(board.run, log), "w").close()
    clear_leftovers(board)
