"""The desk machine's two init processes of one boot, inside its namespaces.

`boardsim` starts `unshare --pid --fork --mount --net ... nsinit.py outer BOARD/run/boot.json`. The outer
init is PID 1 of a PID namespace that holds everything of the boot (the device emulator, the lab host and its
servers, the board), with a private mount namespace, UTS and IPC namespaces of its own (host name
fenix-board) and the board's network namespace. It mounts the board's devices and /tmp into the root
filesystem, wires eth0 to the lab host and starts the inner init under `unshare --pid --fork`: PID 1 of the
board's own PID namespace, which runs the program on the console and reaps orphans. When the program exits,
the inner init ends and the kernel ends every process left in the board with it; the outer init then stops
the devices and the lab, and ends the rest in the same way. Each level dies with the one that started it
(PR_SET_PDEATHSIG, unshare --kill-child), so a killed simulator leaves nothing behind.

Both report to the simulator, one line at a time on the report pipe:
  error TEXT         the boot could not be set up
  started            the program runs
  reboot             the board asked for a reboot (SIGTERM to the board's PID 1, as busybox reboot sends it)
  exit N | signal N  how the program ended
  halt TEXT          the simulator took the power away (a power cut fault, a device emulator that ended)
"""
import ctypes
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

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from boardsim_lib import lab, runlog  # noqa: E402
from boardsim_lib.desk import console_flush, devices  # noqa: E402

MS_BIND = 4096
MS_REC = 16384
MNT_DETACH = 2

HOSTNAME = lab.HOSTNAME
LAB_ADDRESS = lab.LAB_ADDRESS
BOARD_MAC = lab.BOARD_MAC
LAB_MAC = lab.LAB_MAC
DHCP_RANGE = "%s,%s,%s,12h" % (lab.DHCP_FIRST, lab.DHCP_LAST, lab.DHCP_NETMASK)

_libc = ctypes.CDLL(None, use_errno=True)


class BootFailure(Exception):
    pass


def mount(source, target, fstype=None, flags=0, data=None):
    enc = lambda s: s.encode() if s is not None else None  # noqa: E731
    if _libc.mount(enc(source), enc(target), enc(fstype), ctypes.c_ulong(flags), enc(data)) != 0:
        err = ctypes.get_errno()
        raise BootFailure("cannot mount %s on %s: %s" % (source, target, os.strerror(err)))


def bind(source, target):
    mount(source, target, None, MS_BIND | MS_REC)


def set_parent_death_signal(sig=signal.SIGKILL):
    PR_SET_PDEATHSIG = 1
    _libc.prctl(PR_SET_PDEATHSIG, int(sig), 0, 0, 0)


class Reporter:
    def __init__(self, fd):
        self.fd = fd
        os.set_inheritable(fd, False)

    def send(self, line):
        try:
            os.write(self.fd, (line.replace("\n", " ") + "\n").encode())
        except OSError:
            pass


def run(argv, what):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    if done.returncode != 0:
        raise BootFailure("%s failed (%s): %s" % (what, " ".join(argv), done.stdout.strip()))


def wait_until(test, seconds, step=0.01):
    deadline = time.monotonic() + seconds
    while True:
        if test():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def tail(path, lines=5):
    try:
        with open(path, errors="replace") as f:
            # The markers of each power-on (runlog.py) are the simulator's, not what the helper said.
            said = [l for l in f.read().strip().splitlines() if not runlog.is_marker(l)]
            return " | ".join(said[-lines:])
    except OSError:
        return ""


class Outer:
    """PID 1 of the boot: devices, lab network, mounts, then the board."""

    def __init__(self, cfg, config_path):
        self.cfg = cfg
        self.config_path = config_path
        self.report = Reporter(cfg["report_fd"])
        self.control = cfg["control_fd"]
        os.set_inheritable(self.control, False)
        self.devices = None
        self.power_cut = False
        self.lab = []  # the lab's processes: the namespace holder first
        self.board = None

    def spawn(self, argv, log, pass_fds=()):
        out = open(log, "ab")
        try:
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out, pass_fds=pass_fds,
                                    preexec_fn=set_parent_death_signal)
        finally:
            out.close()

    def start_devices(self):
        cfg = self.cfg
        os.makedirs(cfg["devices_dir"], exist_ok=True)
        log = os.path.join(cfg["run"], "devices.log")
        # The emulator announces a power cut on this pipe, then answers nothing until it is stopped.
        self.halt_r, halt_w = os.pipe2(os.O_CLOEXEC)
        try:
            # The stick's files go through the emulator too, as a stick's filesystem lists them: small
            # directory offsets and inode numbers, which a 32-bit program under qemu-user can take.
            usb = ["--usb", cfg["usb"]] if cfg.get("usb") else []
            self.devices = self.spawn(cfg["devices_cmd"] + ["--halt-fd", str(halt_w)] + usb, log, (halt_w,))
        finally:
            os.close(halt_w)
        try:
            devices.wait_ready(cfg["devices_dir"], self.devices)
        except RuntimeError as e:
            raise BootFailure("%s: %s" % (e, tail(log) or "no message")) from None

    def mount_root(self):
        cfg = self.cfg
        root = cfg["root"]
        dev = os.path.join(root, "dev")
        # The emulator's files, bound onto the same names under the board's /dev.
        for name in devices.DEVICE_FILES:
            source = os.path.join(cfg["devices_dir"], name)
            target = os.path.join(dev, name)
            if os.path.exists(source):
                bind(source, target)
            else:
                os.unlink(target)  # a device the board does not have (--fault absent:NAME)
        for name in ("null", "zero", "tty"):
            bind("/dev/" + name, os.path.join(dev, name))
        if cfg.get("ttyS0"):
            bind(cfg["ttyS0"], os.path.join(dev, "ttyS0"))
        else:
            os.unlink(os.path.join(dev, "ttyS0"))
        # The jffs2 partition's filesystem lives in BOARD/user, reached through the emulator (which counts
        # what is written for a power cut); the mount stand-in attaches it on /user.
        user = os.path.join(cfg["devices_dir"], devices.USER_DIR)
        bind(user, os.path.join(dev, "mtd-user"))
        if cfg.get("mount_user"):
            bind(user, os.path.join(root, "user"))
        mount("tmpfs", os.path.join(root, "tmp"), "tmpfs", 0, "mode=1777")
        if cfg.get("usb"):
            bind(os.path.join(cfg["devices_dir"], "usb"), os.path.join(root, "mnt", "usb"))

    def start_lab(self):
        """The lab host: its own network namespace at the other end of eth0, with a TFTP and a DHCP server."""
        cfg = self.cfg
        log = os.path.join(cfg["run"], "lab.log")
        holder = self.spawn(["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), "lab",
                             self.config_path], log)
        self.lab.append(holder)
        own = os.readlink("/proc/self/ns/net")

        def separate():
            try:
                return os.readlink("/proc/%d/ns/net" % holder.pid) != own
            except OSError:
                return holder.poll() is not None
        if not wait_until(separate, 5) or holder.poll() is not None:
            raise BootFailure("the lab host's network namespace could not be made: %s" % tail(log))
        pid = str(holder.pid)
        lab = ["nsenter", "--target", pid, "--net", "--"]

        run(["ip", "link", "set", "lo", "up"], "bringing up the board's loopback")
        run(["ip", "link", "add", "eth0", "address", BOARD_MAC, "type", "veth",
             "peer", "name", "lab0", "address", LAB_MAC, "netns", pid], "making eth0")
        run(lab + ["ip", "link", "set", "lo", "up"], "bringing up the lab's loopback")
        run(lab + ["ip", "addr", "add", LAB_ADDRESS + "/24", "dev", "lab0"], "addressing the lab host")
        # The servers bind to the lab's address also while its port is down (--no-link: cable unplugged).
        run(lab + ["sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_nonlocal_bind"], "preparing the lab host")
        if cfg["link"]:
            run(lab + ["ip", "link", "set", "lab0", "up"], "plugging in the cable")

        labdir = os.path.join(cfg["run"], "lab")
        os.makedirs(labdir, exist_ok=True)
        self.lab.append(self.spawn(lab + ["in.tftpd", "--listen", "--foreground", "--user", "root",
                                          "--address", LAB_ADDRESS + ":69", "--secure", cfg["tftp"]], log))
        self.lab.append(self.spawn(lab + [
            "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0", "--user=root",
            "--interface=lab0", "--bind-interfaces", "--dhcp-range=" + DHCP_RANGE,
            "--dhcp-option=option:router," + LAB_ADDRESS, "--no-ping", "--log-dhcp", "--log-facility=-",
            "--dhcp-leasefile=" + os.path.join(labdir, "dnsmasq.leases"),
            "--pid-file=" + os.path.join(labdir, "dnsmasq.pid")], log))
        if cfg["link"]:
            # Both servers listening (UDP 67 and 69 in the lab's table) before the board starts.
            def listening():
                try:
                    with open("/proc/%s/net/udp" % pid) as f:
                        ports = {line.split()[1].split(":")[1] for line in f.readlines()[1:]}
                except OSError:
                    return False
                return {"0043", "0045"} <= ports
            if not wait_until(listening, 5):
                for p in self.lab[1:]:
                    if p.poll() is not None:
                        raise BootFailure("a lab server did not start: %s" % tail(log))

    def start_board(self):
        cfg = self.cfg
        inner = ["unshare", "--pid", "--fork", "--kill-child", sys.executable, os.path.abspath(__file__),
                 "inner", self.config_path]
        # In exec mode the command has the caller's standard input and output, through this process's.
        stdio = None if cfg["mode"] == "exec" else subprocess.DEVNULL
        keep = [cfg["report_fd"]] + ([cfg["flush_hook_fd"]] if cfg.get("flush_hook_fd") is not None else [])
        self.board = subprocess.Popen(inner, stdin=stdio, stdout=stdio, stderr=stdio,
                                      pass_fds=keep, preexec_fn=set_parent_death_signal)
        if cfg.get("flush_hook_fd") is not None:
            os.close(cfg["flush_hook_fd"])

    def mark_usb_ready(self):
        open(os.path.join(self.cfg["root"], "tmp", "usb"), "w").close()

    def supervise(self):
        cfg = self.cfg
        usb_at = None
        if cfg.get("usb") and cfg.get("usb_ready_after") is not None:
            usb_at = time.monotonic() + cfg["usb_ready_after"]
            if cfg["usb_ready_after"] <= 0:
                self.mark_usb_ready()
                usb_at = None
        self.start_board()
        board_exit = os.pidfd_open(self.board.pid)
        devices_exit = os.pidfd_open(self.devices.pid)
        watch = [board_exit, self.control, self.halt_r, devices_exit]
        while True:
            timeout = None if usb_at is None else max(0.0, usb_at - time.monotonic())
            ready, _, _ = select.select(watch, [], [], timeout)
            if usb_at is not None and time.monotonic() >= usb_at:
                self.mark_usb_ready()
                usb_at = None
            if self.halt_r in ready:
                text = os.read(self.halt_r, 4096).decode(errors="replace").strip()
                if not text:
                    watch.remove(self.halt_r)  # the emulator has ended: its exit is seen next
                if text.startswith("cut "):
                    self.report.send("halt power cut: " + text[4:].splitlines()[0])
                    self.power_cut = True
                    return  # the board goes down while the emulator still holds the request that cut it
            if devices_exit in ready:
                self.devices.wait()
                self.report.send("halt the device emulator ended (%s): power off"
                                 % describe_status(self.devices.returncode))
                return
            if board_exit in ready:
                return
            if self.control in ready:
                try:
                    data = os.read(self.control, 64)
                except OSError:
                    data = b""
                if not data or b"off" in data:
                    return  # power off, or the simulator is gone

    def board_init_pid(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.board.pid, self.board.pid)) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def kill_board_processes(self, init):
        """SIGKILL to every process of the board (its PID namespace's members, exec'd ones too) but its PID 1,
        which takes the rest with it when it is killed in turn."""
        try:
            ns = os.readlink("/proc/%d/ns/pid" % init)
        except OSError:
            return
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if int(pid) != init and os.readlink("/proc/%s/ns/pid" % pid) == ns:
                    os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass

    def stop_devices(self):
        if self.devices and self.devices.poll() is None:
            self.devices.terminate()  # the emulator unmounts itself
            try:
                self.devices.wait(5)
            except subprocess.TimeoutExpired:
                self.devices.kill()
                self.devices.wait()

    def stop(self):
        if self.board and self.board.poll() is None:
            # The board's PID 1 is fully gone only once every process of the board has ended: wait for
            # that before the devices are stopped, so that nothing of the board sees them go away.
            init = self.board_init_pid()
            board_init = None
            if init is not None:
                try:
                    board_init = os.pidfd_open(init)
                except OSError:
                    pass
            if self.power_cut and init is not None:
                # A process waiting in a write the emulator holds cannot end before it is answered; with
                # a SIGKILL pending it never runs again after that answer.
                self.kill_board_processes(init)
                self.stop_devices()
            self.board.kill()  # unshare --kill-child: the board's PID 1 and with it the whole board
            if board_init is not None:
                select.select([board_init], [], [], 10)
                os.close(board_init)
        if self.board:
            self.board.wait()
        for p in reversed(self.lab):
            if p.poll() is None:
                p.terminate()
        self.stop_devices()
        for p in self.lab:
            try:
                p.wait(2)
            except subprocess.TimeoutExpired:
                p.kill()

    def main(self):
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
        status = 0
        try:
            socket.sethostname(HOSTNAME)  # the boot's own UTS namespace
            self.start_devices()
            self.mount_root()
            self.start_lab()
            self.supervise()
        except BootFailure as e:
            self.report.send("error " + str(e))
            status = 2
        except Exception as e:  # a missing server program, ...: still a set-up error, not a silent end
            self.report.send("error %s: %s" % (type(e).__name__, e))
            status = 2
        finally:
            self.stop()
        return status


class Inner:
    """PID 1 of the board: starts the program on the console, reaps orphans, takes reboot requests."""

    def __init__(self, cfg):
        self.cfg = cfg
        self.report = Reporter(cfg["report_fd"])

    def child(self, tty_fd):
        cfg = self.cfg
        try:
            if tty_fd is not None:
                os.setsid()
                fcntl.ioctl(tty_fd, termios.TIOCSCTTY, 0)
                for fd in (0, 1, 2):
                    os.dup2(tty_fd, fd)
            if cfg.get("flush_hook_fd") is not None:
                # The console keeps what a flush would drop; boot.log says whether it could.
                console_flush.install(cfg["flush_hook_fd"], os.path.join(cfg["run"], "boot.log"))
            os.closerange(3, 65536)
            os.chroot(cfg["root"])
            os.chdir("/")
            os.umask(0o022)
            for sig in range(1, signal.NSIG):
                try:
                    signal.signal(sig, signal.SIG_DFL)
                except (OSError, ValueError, RuntimeError):
                    pass
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            os.execve(cfg["argv"][0], cfg["argv"], cfg["env"])
        except OSError as e:
            self.report.send("error cannot start %s on the board: %s" % (cfg["argv"][0], e.strerror))
        os._exit(127)

    def main(self):
        cfg = self.cfg
        root = cfg["root"]
        try:
            mount("proc", os.path.join(root, "proc"), "proc", 0, None)
        except BootFailure as e:
            self.report.send("error " + str(e))
            return 2
        signal.signal(signal.SIGTERM, lambda *a: self.report.send("reboot"))
        tty_fd = None
        if cfg["console"] == "pty":
            tty_fd = os.open(cfg["ttyS0"], os.O_RDWR | os.O_NOCTTY)
        pid = os.fork()
        if pid == 0:
            self.child(tty_fd)
        if tty_fd is not None:
            os.close(tty_fd)
        if cfg.get("flush_hook_fd") is not None:
            os.close(cfg["flush_hook_fd"])
        self.report.send("started")
        while True:
            try:
                done, status = os.wait()
            except ChildProcessError:
                return 0
            if done == pid:
                if os.WIFSIGNALED(status):
                    self.report.send("signal %d" % os.WTERMSIG(status))
                else:
                    self.report.send("exit %d" % os.WEXITSTATUS(status))
                return 0


def describe_status(returncode):
    if returncode >= 0:
        return "exit status %d" % returncode
    try:
        name = signal.Signals(-returncode).name
    except ValueError:
        name = "signal %d" % -returncode
    return "killed by signal %d (%s)" % (-returncode, name)


def main(argv):
    role, config_path = argv
    with open(config_path) as f:
        cfg = json.load(f)
    set_parent_death_signal()
    if role == "outer":
        return Outer(cfg, config_path).main()
    if role == "lab":
        # Only holds the lab host's network namespace; its servers are the outer init's children.
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
        while True:
            signal.pause()
    return Inner(cfg).main()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
