"""`boardsim boot`, `exec` and `demo` on either machine: the command line, the board's lock, the boot loop
with the simulator's `[boardsim]` lines and exit statuses.

A machine is a package of its own (boardsim_lib.desk, boardsim_lib.e500) whose machine module offers:
  NAME, default_program(), start_boot_command(board), power_on(board, opts, program, size) -> a boot for console.relay(),
  exec_command(board, opts, command) -> BootState, exec_running(board, holder_pid, command) -> status.
"""
import argparse
import fcntl
import importlib
import os
import signal
import sys

from . import runlog
from .common import Board, SetupError, build_dir
from .console import POWER_OFF_SIGNALS, Console, Wakeup, relay, window_size

EXIT_OK, EXIT_OTHER, EXIT_SETUP, EXIT_REBOOT_PENDING = 0, 1, 2, 3
MACHINES = ("desk", "e500")
DEFAULT_MACHINE = "desk"


def machine_module(name):
    return importlib.import_module("boardsim_lib.%s.machine" % name)


class BoardLock:
    """One simulator per board at a time: flock on BOARD/run/lock, which also holds the holder's pid, verb
    (boot or exec) and machine."""

    def __init__(self, board, verb, machine):
        self.board = board
        self.verb = verb
        self.machine = machine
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
        os.pwrite(self.fd, b"%d %s %s\n" % (os.getpid(), self.verb.encode(), self.machine.encode()), 0)
        return True

    def release(self):
        if self.fd is not None:
            os.ftruncate(self.fd, 0)
            os.close(self.fd)
            self.fd = None


def lock_holder(board):
    """(pid, verb, machine) of the boardsim that holds the board; None for what cannot be read."""
    try:
        with open(board.lock) as f:
            words = f.read().split()
    except OSError:
        return None, None, None
    pid = int(words[0]) if words and words[0].isdigit() else None
    return (pid, words[1] if len(words) > 1 else None,
            words[2] if len(words) > 2 and words[2] in MACHINES else DEFAULT_MACHINE)


def running_pid(board):
    return lock_holder(board)[0]


def cmd_boot(args):
    board = Board(args.board)
    machine = machine_module(args.machine)
    program = args.program or machine.default_program()
    lock = BoardLock(board, "boot", machine.NAME)
    if not lock.acquire():
        raise SetupError("%s is running already (boardsim pid %s)" % (board.path, running_pid(board)))
    try:
        machine.start_boot_command(board)
        console = Console()
        wake = Wakeup(POWER_OFF_SIGNALS + (signal.SIGWINCH,))
        try:
            return boot_loop(machine, board, args, program, console, wake)
        finally:
            wake.close()
            console.restore()
    finally:
        lock.release()


def boot_loop(machine, board, args, program, console, wake):
    for n in range(1, args.boots + 1):
        if [s for s in wake.drain() if s in POWER_OFF_SIGNALS]:
            return EXIT_OTHER  # between two boots: the board stays off
        runlog.mark_boot(board.run, n, args.boots)
        power = machine.power_on(board, args, program, window_size())
        try:
            console.line("power on: boot %d of %d" % (n, args.boots))
            result = relay(power, console, wake)
        finally:
            power.close()
        state = power.state
        if result == "setup":
            for e in state.errors:
                console.line("cannot boot: " + e)
            return EXIT_SETUP
        if result == "off":
            return EXIT_OTHER
        console.line("boot %d ended: %s%s" % (n, state.ending(),
                                               ", reboot requested" if state.reboot_requested else ""))
        if not state.reboot_requested:
            return EXIT_OK
        if n == args.boots:
            console.line("no boots left (--boots %d): staying off" % args.boots)
            return EXIT_REBOOT_PENDING
    return EXIT_OK


def cmd_exec(args):
    board = Board(args.board)
    command = args.command
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        raise SetupError("exec: give the command after --: boardsim exec BOARD -- CMD [ARG]...")
    machine = machine_module(args.machine)
    lock = BoardLock(board, "exec", machine.NAME)
    if not lock.acquire():
        top, verb, running = lock_holder(board)
        if verb == "exec":
            # That board ends with its command, and everything that entered it with it: refuse rather than
            # have this command killed half-way when the other one ends.
            raise SetupError("%s is in use by another `boardsim exec` (pid %s): a command can enter a "
                             "running boot, not another exec; run it when that one has ended" % (board.path, top))
        return machine_module(running).exec_running(board, top, command)
    try:
        runlog.mark_exec(board.run, command)
        state = machine.exec_command(board, args, command)
        if state.errors:
            for e in state.errors:
                print("boardsim: cannot run: " + e, file=sys.stderr)
            return EXIT_SETUP
        if state.halted:
            print("boardsim: " + state.halted, file=sys.stderr)
            return EXIT_OTHER
        status = state.exit_status()
        return EXIT_OTHER if status is None else status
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


def add_machine_option(p):
    p.add_argument("--machine", choices=MACHINES, default=DEFAULT_MACHINE,
                   help="desk: the program on this computer's kernel with emulated devices (default); "
                        "e500: QEMU's ppce500 board with a PowerPC kernel and its real drivers")


def add_board_options(p):
    p.add_argument("board", help="board directory (made by `boardsim new`)")
    add_machine_option(p)
    p.add_argument("--usb", metavar="DIR", help="plug in a USB stick holding the files of DIR (/mnt/usb)")
    ready = p.add_mutually_exclusive_group()
    ready.add_argument("--usb-ready-after", type=seconds, default=0.0, metavar="S",
                       help="the stick is ready (/tmp/usb appears) S seconds after the program starts")
    ready.add_argument("--usb-never-ready", action="store_true", help="the stick never becomes ready")
    p.add_argument("--no-link", action="store_true", help="eth0's cable unplugged: the lab host's port is down")
    p.add_argument("--fault", action="append", metavar="SPEC", help="a device fault (see sim/README.md)")
    p.add_argument("--kernel-messages", action="store_true",
                   help="e500: the kernel's messages on the console too, as a board's kernel prints them "
                        "(they are always in BOARD/run/kernel.log)")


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
    add_machine_option(p)
    p.add_argument("--boots", type=positive, default=1, metavar="N", help="boot at most N times (default 1)")
    p.set_defaults(func=guarded(cmd_demo))
