"""The e500 machine: QEMU's ppce500 board with an e500mc core running the PowerPC kernel and busybox that
sim/e500/build.sh makes, with the board's real drivers behind every device the program opens.

- flash/PART.bin: one virtio disk each (its serial names the partition), made an MTD device by block2mtd
  with the board's erase size; /dev/mtd-PART is its character device, /dev/mtd-user the user partition's
  block device (the jffs2 mount).
- eeprom.bin: QEMU's at24c EEPROM at 0x52 on the board's I2C controller (bus 1); a second at24c at 0x70
  acknowledges the bus switch's control byte; bus 0 is empty.
- The console: the first UART (/dev/ttyS0) on a socket this side relays; the kernel's own console is the
  second UART, written to BOARD/run/kernel.log.
- The lab: QEMU's user network at the desk machine's addresses (10.200.0.1 serves BOARD/tftp, DHCP from
  10.200.0.100, 10.200.0.1 the router); the cable is the monitor's set_link. QEMU runs in an empty network
  namespace, so nothing the board sends reaches any other network.
- USB: xHCI; the stick a FAT image of --usb DIR, plugged through the monitor.
- The simulator's channels are virtio ports: "report" (the board's init, see sim/e500/board/init.c) and
  "exec0".. (the command agent, `boardsim exec`).

QEMU runs with BOARD/run/e500 as its working directory, where its sockets are (relative names: a board
directory's path may be longer than a socket address takes).
"""
import fcntl
import json
import os
import select
import signal
import subprocess
import sys
import time

from . import agent, build, cuts, devicetree, i2clog, initramfs, storage
from .qmp import Qmp, QmpError
from .. import lab
from ..board import EEPROM_SIZE, PARTITIONS, eeprom_path, flash_path, load_board
from ..common import SetupError
from ..console import BootState

NAME = "e500"
MEMORY_MIB = 256
# The machine as the device tree is dumped for it and booted: the tree depends on these.
MACHINE_ARGS = ["-cpu", "e500mc", "-m", str(MEMORY_MIB), "-smp", "1", "-nodefaults", "-display", "none"]
EXEC_PORTS = ("exec0", "exec1", "exec2", "exec3")
BOARD_PATH = "/bin:/sbin:/usr/bin:/usr/sbin"
HOST_PROGRAM_DIR = "/usr/local/bin"
SUPPORTED_FAULTS = "absent:PART, eeprom:silent, cut:write:PART:N, cut:read:PART:N and count:PART"
SYNC_TIMEOUT = 3.0  # seconds the board has to write its page cache back before a power-off
UP_TIMEOUT = 20.0  # seconds for QEMU to open its monitor, and for the board to be ready for a command
EM_PPC = 20


def run_dir(board):
    return os.path.join(board.run, "e500")


def board_env():
    return {"PATH": BOARD_PATH, "TERM": os.environ.get("TERM") or "vt100"}


def start_boot_command(board):
    """What `boardsim boot` does once before its first boot: the logs start afresh."""
    for log in ("flash.log", "i2c.log", "commands.log", "kernel.log"):
        open(os.path.join(board.run, log), "w").close()


def _faults(opts):
    absent, silent, plan = set(), False, cuts.Plan()
    for spec in opts.fault or ():
        kind, _, what = spec.partition(":")
        try:
            if cuts.take_fault(plan, spec):
                continue
        except ValueError as e:
            raise SetupError(str(e)) from None
        if kind == "absent" and what in PARTITIONS:
            absent.add(what)
        elif spec == "eeprom:silent":
            silent = True
        else:
            raise SetupError("fault %s: the e500 machine has real devices, which take only %s (the desk "
                             "machine's emulator takes the others)" % (spec, SUPPORTED_FAULTS))
    if plan.served & absent:
        raise SetupError("fault absent:%s: a partition without a disk has no requests to count or cut"
                         % sorted(plan.served & absent)[0])
    return absent, silent, plan


def _geometry(board):
    geometry = load_board(board.path)
    erase = geometry["erase_size"]
    if erase < 4096 or erase & (erase - 1):
        raise SetupError("%s: erase size %d: the e500 machine's flash (block2mtd) needs a power of two of "
                         "4096 or more" % (board.path, erase))
    sizes = geometry["partitions"]
    for part in PARTITIONS:
        path = flash_path(board.path, part)
        if not os.path.isfile(path) or os.path.getsize(path) != sizes[part] or sizes[part] % erase:
            raise SetupError("%s must be a file of %d bytes, a multiple of the erase size %d"
                             % (path, sizes[part], erase))
    eeprom = eeprom_path(board.path)
    if geometry.get("eeprom_size", EEPROM_SIZE) != EEPROM_SIZE or os.path.getsize(eeprom) != EEPROM_SIZE:
        raise SetupError("%s must be %d bytes" % (eeprom, EEPROM_SIZE))
    return erase, sizes


def _elf_machine(path):
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    return int.from_bytes(head[18:20], "big" if head[5] == 2 else "little")


def board_program(path, board_paths):
    """(path on the board, host file to copy there or None) for a program named as --program or exec
    name it: a board command (a name on the board's PATH, a path of the board's root) runs as it is; a host
    file (a PowerPC executable or a script) is copied to /usr/local/bin."""
    if "/" not in path:
        for d in BOARD_PATH.split(":"):
            if (d + "/" + path).lstrip("/") in board_paths:
                return d + "/" + path, None
        raise SetupError("%s: no such command on the board (PATH=%s)" % (path, BOARD_PATH))
    if os.path.isabs(path) and path.lstrip("/") in board_paths:
        return path, None
    if not os.path.isfile(path):
        raise SetupError("%s: no such file" % path)
    if not os.access(path, os.X_OK):
        raise SetupError("%s: not executable" % path)
    machine = _elf_machine(path)
    if machine is not None and machine != EM_PPC:
        raise SetupError("%s is an executable for ELF machine %d: the e500 board runs PowerPC programs "
                         "(build-ppc/), or the desk machine this one" % (path, machine))
    return HOST_PROGRAM_DIR + "/" + os.path.basename(path), os.path.abspath(path)


class Power:
    """One power-on of the e500 board: QEMU with the board's devices, in boot mode (the program on the
    console) or exec mode (no program: the board waits for the command of `boardsim exec`)."""

    def __init__(self, board, opts, mode, program=None):
        self.board = board
        self.mode = mode
        self.state = BootState()
        self.ended = False
        self.off_sent = False
        self.console = None
        self.accepting_input = False  # the console's input waits until the program has the line open
        self.synced = False
        self.proc = None
        self.qmp = None
        self.report = None
        self.exited = None
        self.pending = b""
        self.plug_at = None
        self.dir_fd = None
        self.disks = None  # the partitions served for a cut:write, cut:read or count fault (cuts.py)
        self.dir = run_dir(board)
        self.usb = opts.usb
        self.usb_ready_after = None if opts.usb_never_ready else opts.usb_ready_after
        try:
            self._start(opts, program)
        except BaseException:
            if self.proc and self.proc.poll() is None:
                self.proc.kill()  # still paused before its first instruction: nothing of the board ran
            self._stop_qemu()
            self._close()
            raise

    # --- set-up

    def _start(self, opts, program):
        board = self.board
        erase, sizes = _geometry(board)
        self.erase = erase
        absent, silent, plan = _faults(opts)
        if opts.usb and not os.path.isdir(opts.usb):
            raise SetupError("--usb %s: not a directory" % opts.usb)
        kernel = build.part("vmlinux")
        initrd = initramfs.initramfs()
        os.makedirs(self.dir, exist_ok=True)
        for name in os.listdir(self.dir):
            if name.endswith(".sock") or name in ("i2c-trace.log", "usb.img", "settings.tar", "board.dtb",
                                                  cuts.REQUESTS_LOG):
                os.unlink(os.path.join(self.dir, name))
        self.dir_fd = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        # What `boardsim status` reads of a running boot, in the file where the desk machine keeps it.
        with open(os.path.join(board.run, "boot.json"), "w") as f:
            json.dump({"machine": NAME, "usb": os.path.abspath(opts.usb) if opts.usb else None}, f)

        storage.prepare_user(board, self.dir, sizes[storage.USER_PART], erase)
        board_paths = initramfs.board_paths()
        argv, programs = [], {}
        if self.mode == "boot":
            path, host_file = board_program(program, board_paths)
            argv = [path]
            if host_file:
                programs[path] = host_file
        usb = "none"
        if opts.usb and self.usb_ready_after is not None:
            storage.make_stick(opts.usb, os.path.join(self.dir, "usb.img"))
            usb = "now" if self.usb_ready_after <= 0 else "later"
        conf = {"MODE": self.mode, "ERASE_SIZE": erase, "USB": usb, "EXEC_PORTS": " ".join(EXEC_PORTS),
                "PARTITIONS": " ".join(p for p in PARTITIONS if p not in absent)}
        storage.settings_disk(os.path.join(self.dir, "settings.tar"), conf, argv, board_env(), programs)

        # The kernel's messages go to the second UART (kernel.log), from the first one on; with
        # --kernel-messages to the console too, as a board's kernel prints them.
        shown = getattr(opts, "kernel_messages", False)
        consoles = "console=ttyS1" + (" console=ttyS0" if shown else "")
        serial_args = ["-serial", "null", "-serial", "null"]
        devicetree.board_tree(MACHINE_ARGS + serial_args, kernel, initrd, consoles + " rdinit=/init panic=1",
                              os.path.join(self.dir, "board.dtb"), "serial0" if shown else "serial1")
        if plan.served:
            self.disks = cuts.Disks(board, plan, self.dir, self.dir_fd, self._power_fail)
        cmd = self._qemu_command(kernel, initrd, absent, silent, usb)
        log = open(os.path.join(board.run, "boot.log"), "ab")
        try:
            self.proc = subprocess.Popen(cmd, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         preexec_fn=_die_with_parent, start_new_session=True)
        finally:
            log.close()
        self.exited = os.pidfd_open(self.proc.pid)
        self.qmp = Qmp(self._connect("qmp.sock"))
        self.report = self._connect("report.sock")
        self.report.setblocking(False)
        self.console_sock = self._connect("console.sock")
        self.console_sock.setblocking(False)
        self.console = self.console_sock.fileno()
        if opts.no_link:
            self.qmp.command("set_link", name="lab", up=False)
        self.qmp.command("cont")

    def _qemu_command(self, kernel, initrd, absent, silent, usb):
        board = self.board
        cmd = ["unshare", "--net", "--", build.QEMU, "-M", "ppce500,dtb=board.dtb"] + MACHINE_ARGS + [
            "-no-reboot", "-S", "-kernel", kernel, "-initrd", initrd,
            "-chardev", "socket,id=console,path=console.sock,server=on,wait=off", "-serial", "chardev:console",
            "-chardev", "file,id=klog,append=on,path=" + _escape(os.path.join(board.run, "kernel.log")),
            "-serial", "chardev:klog",
            "-qmp", "unix:qmp.sock,server=on,wait=off",
            "-device", "virtio-serial-pci,id=ports",
            "-chardev", "socket,id=report,path=report.sock,server=on,wait=off",
            "-device", "virtserialport,bus=ports.0,chardev=report,name=report",
            "-drive", "if=none,id=settings,file=settings.tar,format=raw,readonly=on",
            "-device", "virtio-blk-pci,drive=settings,serial=boardsim",
        ]
        for port in EXEC_PORTS:
            cmd += ["-chardev", "socket,id=%s,path=%s.sock,server=on,wait=off" % (port, port),
                    "-device", "virtserialport,bus=ports.0,chardev=%s,name=%s" % (port, port)]
        for part in PARTITIONS:
            if part in absent:
                continue
            if self.disks and part in self.disks.servers:
                cmd += cuts.qemu_drive(part) + ["-device", "virtio-blk-pci,drive=flash-%s,serial=%s" % (part, part)]
                continue
            cmd += ["-drive", "if=none,id=flash-%s,file=%s,format=raw" % (part, _escape(flash_path(board.path, part))),
                    "-device", "virtio-blk-pci,drive=flash-%s,serial=%s" % (part, part)]
        if not silent:
            cmd += ["-drive", "if=none,id=vpd,file=%s,format=raw" % _escape(eeprom_path(board.path)),
                    "-device", "at24c-eeprom,bus=i2c,address=0x52,rom-size=%d,drive=vpd" % EEPROM_SIZE]
        # The bus switch: acknowledges its control byte (and keeps it); it does not gate the EEPROM.
        cmd += ["-device", "at24c-eeprom,bus=i2c,address=0x70,rom-size=256"]
        cmd += ["-trace", "enable=i2c_event", "-trace", "enable=i2c_send", "-trace", "enable=i2c_recv",
                "-D", "i2c-trace.log"]
        # Unrestricted, so that its leases name the lab host as the router; QEMU runs in a network
        # namespace of its own with nothing in it, so that nothing it forwards leaves the lab.
        cmd += ["-netdev", "user,id=lab,net=%s,host=%s,dhcpstart=%s,tftp=%s"
                % (lab.NETWORK, lab.LAB_ADDRESS, lab.DHCP_FIRST, _escape(board.tftp)),
                "-device", "virtio-net-pci,netdev=lab,mac=%s,romfile=" % lab.BOARD_MAC]
        cmd += ["-device", "qemu-xhci,id=xhci"]
        if usb != "none":
            cmd += ["-drive", "if=none,id=stick,file=usb.img,format=raw"]
            if usb == "now":
                cmd += ["-device", "usb-storage,bus=xhci.0,drive=stick,id=stick0"]
        return cmd

    def _connect(self, name):
        """Connects to one of QEMU's sockets, waiting until QEMU has made it."""
        deadline = time.monotonic() + UP_TIMEOUT
        while True:
            try:
                return agent.connect(self.dir_fd, name)
            except (FileNotFoundError, ConnectionRefusedError):
                pass
            if self.proc.poll() is not None:
                raise SetupError("QEMU ended at once (%s): %s" % (self.proc.returncode, self._log_tail()))
            if time.monotonic() > deadline:
                raise SetupError("QEMU did not open %s within %d s: %s" % (name, UP_TIMEOUT, self._log_tail()))
            time.sleep(0.01)

    def _log_tail(self, name="boot.log"):
        try:
            with open(os.path.join(self.board.run, name), errors="replace") as f:
                return " | ".join(f.read().strip().splitlines()[-5:]) or "no message"
        except OSError:
            return "no message"

    # --- the relay's side (console.relay)

    def fds(self):
        return [self.exited] + ([self.report.fileno()] if self.report else [])

    def wake_at(self):
        return self.plug_at

    def handle(self, ready, drain=None):
        words = []
        if self.report and self.report.fileno() in ready:
            words = self._read_report()
        if self.plug_at is not None and time.monotonic() >= self.plug_at:
            self.plug_at = None
            self._plug_stick()
        if self.exited in ready:
            self.ended = True
            if self._take_cut():
                words.append("halt")
            elif not self.off_sent and self.state.status is None and not self.state.errors and not self.state.halted:
                self.state.halted = "the e500 board stopped by itself: %s" % self._log_tail("kernel.log")
                words.append("halt")
        return words

    def _read_report(self):
        try:
            data = self.report.recv(65536)
        except BlockingIOError:
            return []
        except OSError:
            data = b""
        if not data:
            self.report.close()
            self.report = None
            return []
        return self._take_report(data)

    def _take_report(self, data):
        """The words of the report lines data completed; the record of commands goes to commands.log."""
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        words = []
        commands = []
        for line in lines:
            if line.startswith(b"command "):
                commands.append(line[len(b"command "):] + b"\n")
                continue
            if line == b"synced":
                self.synced = True
                continue
            got = self.state.take(line + b"\n")
            words += got
            if "started" in got:
                self.accepting_input = True
            if "started" in got and self.usb and self.usb_ready_after and self.plug_at is None:
                self.plug_at = time.monotonic() + self.usb_ready_after
        if commands:
            with open(os.path.join(self.board.run, "commands.log"), "ab") as f:
                f.write(b"".join(commands))
        return words

    def _power_fail(self):
        """A power cut (called in a disk server's thread at the request the cut takes): QEMU is killed at
        once, with no write-back of the board's page cache."""
        cuts.kill_now(self.exited)

    def _take_cut(self):
        """True the first time the boot's state learns of the power cut."""
        if self.disks and self.disks.cut_text and not self.state.halted:
            self.state.halted = "power cut: " + self.disks.cut_text
            return True
        return False

    def _plug_stick(self):
        try:
            self.qmp.command("device_add", driver="usb-storage", bus="xhci.0", drive="stick", id="stick0")
        except QmpError as e:
            self.state.errors.append("cannot plug in the USB stick: %s" % e)

    def power_off(self):
        """Takes the power away, as pulling the plug does, once the board's kernel has written back what
        block2mtd holds in the page cache (a real flash has the program's writes at once)."""
        if self.off_sent:
            return
        self.off_sent = True
        if not self.proc or self.proc.poll() is not None or (self.disks and self.disks.cut_text):
            return
        if self.report and self.state.started:
            try:
                self.report.sendall(b"sync\n")
                deadline = time.monotonic() + SYNC_TIMEOUT
                while self.report and not self.synced and time.monotonic() < deadline:
                    r, _, _ = select.select([self.report, self.exited], [], [], deadline - time.monotonic())
                    if self.exited in r:
                        break
                    if r:
                        self._read_report()
            except OSError:
                pass
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)

    def resize(self, size):
        pass  # a serial line has no window size

    def finish(self):
        """Waits until QEMU has ended; then the logs and BOARD/user are brought up to date."""
        self._stop_qemu()
        self._take_cut()  # exec's agent may have seen the board go before the relay did
        while self.report:  # what the board reported last
            self.report.settimeout(1)
            try:
                data = self.report.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.report.close()
                self.report = None
                break
            self._take_report(data)
        i2clog.convert(os.path.join(self.dir, "i2c-trace.log"), os.path.join(self.board.run, "i2c.log"))
        error = storage.refresh_user(self.board, self.dir, self.erase)
        if error:
            self.state.errors.append(error)

    def _stop_qemu(self, grace=15):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # A killed QEMU leaves its sockets behind: nobody may take them for a running board's.
        if os.path.isdir(self.dir):
            for name in os.listdir(self.dir):
                if name.endswith(".sock"):
                    os.unlink(os.path.join(self.dir, name))

    def _close(self):
        if self.disks:
            self.disks.close()
            self.disks = None
        for sock in (self.qmp, getattr(self, "console_sock", None)):
            if sock:
                sock.close()
        if self.report:
            self.report.close()
            self.report = None
        for fd in (self.exited, self.dir_fd):
            if fd is not None:
                os.close(fd)
        self.exited = self.dir_fd = None
        self.qmp = self.console_sock = self.console = None

    def close(self):
        self._close()


def _escape(path):
    """A path inside a QEMU option, whose commas are doubled."""
    return path.replace(",", ",,")


def _die_with_parent():
    import ctypes
    ctypes.CDLL(None).prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG


def _agent_status(word):
    """The exit status `boardsim exec` gives for the agent's last word."""
    kind, _, rest = (word or "").partition(" ")
    if kind == "exit":
        return int(rest)
    if kind == "signal":
        return 128 + int(rest)
    if kind == "error":
        print("boardsim: cannot run: " + rest, file=sys.stderr)
        return 2
    print("boardsim: the board went down before the command ended", file=sys.stderr)
    return 1


def _command(command):
    path, host_file = board_program(command[0], initramfs.board_paths())
    programs = []
    if host_file:
        with open(host_file, "rb") as f:
            programs.append((os.path.basename(path), f.read()))
    return [path] + list(command[1:]), programs


def exec_command(board, opts, command):
    """Powers the board on without a program, runs command through its agent with the caller's standard
    input and output, and powers off; the BootState (its status the command's)."""
    from ..console import Wakeup
    argv, programs = _command(command)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the command has the terminal's interrupt key
    wake = Wakeup((signal.SIGTERM, signal.SIGHUP))
    power = Power(board, opts, "exec")
    try:
        while not power.state.started and not power.ended and not power.state.errors:
            r, _, _ = select.select(power.fds() + [wake.r], [], [])
            if wake.r in r and wake.drain():
                power.power_off()
            power.handle(r)
        if power.state.started and not power.ended:
            sock = agent.connect(power.dir_fd, EXEC_PORTS[0] + ".sock")
            try:
                word = agent.run(sock, argv, board_env(), programs, terminal=os.isatty(0), stop_fd=wake.r,
                                 others=(power.fds, power.handle))
            finally:
                sock.close()
            kind, _, rest = (word or "").partition(" ")
            if kind in ("exit", "signal"):
                power.state.status = (kind, int(rest))
            elif kind == "error":
                power.state.errors.append(rest)
        power.power_off()
        power.finish()
    finally:
        wake.close()
        power.close()
    return power.state


def exec_running(board, top, command):
    """Runs command inside the running boot through one of the board's free command ports; its status."""
    directory = run_dir(board)
    try:
        dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        raise SetupError("%s is in use but no board is up in it yet" % board.path) from None
    held = None
    try:
        for port in EXEC_PORTS:
            fd = os.open(os.path.join(directory, port + ".lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                continue
            held = (port, fd)
            break
        if not held:
            raise SetupError("%s: all %d command ports of the running board are in use"
                             % (board.path, len(EXEC_PORTS)))
        # A boot that is powering on makes its sockets in a moment.
        deadline = time.monotonic() + UP_TIMEOUT
        while True:
            try:
                sock = agent.connect(dir_fd, held[0] + ".sock")
                break
            except OSError:
                if time.monotonic() > deadline or lock_gone(board, top):
                    raise SetupError("%s is in use but no board is up in it" % board.path) from None
                time.sleep(0.05)
        argv, programs = _command(command)
        try:
            word = agent.run(sock, argv, board_env(), programs, terminal=os.isatty(0))
        finally:
            sock.close()
        return _agent_status(word)
    finally:
        if held:
            os.close(held[1])
        os.close(dir_fd)


def lock_gone(board, top):
    try:
        with open(board.lock) as f:
            return not f.read().startswith("%d " % top)
    except OSError:
        return True


def power_on(board, opts, program, size=None):
    return Power(board, opts, "boot", program)


def default_program():
    return build.default_program()
