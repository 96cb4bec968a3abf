"""Driving the board simulator from board tests: boards, boots on the console, commands inside the board.

    board = SimBoard.new(tmp_path / "board")        # or the `board` fixture of conftest.py
    board.vpd_set(256, 2)                           # EEPROM byte (boardsim vpd)
    board.env("shell=1")                            # boot loader environment (boardsim env)
    board.put_user("images/image1", data)           # a file of the persistent /user
    with board.boot("--boots", "2") as con:         # boardsim boot BOARD --boots 2
        con.expect("Option? : ")                    # exact text; output arrives with CR LF
        con.send("t")
        con.interrupt()                             # Ctrl-C: SIGINT to the board's foreground programs
        status = con.wait()                         # exit status of boardsim boot (0, 1, 2 or 3)
    text = con.transcript()                         # everything seen, line ends as "\n"
    con.transfer(["sx", "-k", path])                # an XMODEM upload on a plain console (encoding=None)
    rc, out, err = board.exec("md5sum", "/dev/mtd-kernel")   # boardsim exec BOARD -- ...

The console is boardsim's plain standard input and output (pipes, bytes passed as they are), unless
terminal=True: then boardsim runs on a pseudo-terminal and relays raw, and Ctrl-] powers the board off.
Each boot has its own namespaces, so tests run in parallel (pytest -n auto). The build directory is
$FENIX_BUILD, else <repo>/build.
"""
import os
import re
import signal
import subprocess
import tempfile
import threading
import time

import pexpect
import pexpect.popen_spawn

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOARDSIM = os.path.join(REPO, "sim", "boardsim")
PYTHON = "/usr/bin/python3"
MARKER = "[boardsim] "  # the start of the simulator's own lines in the logs under BOARD/run


def build_dir():
    return os.path.abspath(os.environ.get("FENIX_BUILD") or os.path.join(REPO, "build"))


def build_file(name):
    """A program of the build directory (fenixboot, fenix-image, ethtool-link, ...)."""
    return os.path.join(build_dir(), name)


def ppc_build_dir():
    """The PowerPC build: $FENIX_PPC_BUILD, else build-ppc beside the build directory."""
    return os.path.abspath(os.environ.get("FENIX_PPC_BUILD") or os.path.join(os.path.dirname(build_dir()),
                                                                             "build-ppc"))


def boardsim_env():
    return dict(os.environ, FENIX_BUILD=build_dir())


def boardsim(*args, input=None, timeout=120, check=True):
    """Runs `sim/boardsim ARGS...` to its end; the CompletedProcess (bytes)."""
    done = subprocess.run([PYTHON, BOARDSIM, *map(str, args)], input=input, capture_output=True,
                          timeout=timeout, env=boardsim_env())
    if check and done.returncode != 0:
        raise AssertionError("boardsim %s: exit %d\n%s" % (" ".join(map(str, args)), done.returncode,
                                                           done.stderr.decode(errors="replace")))
    return done


def fenix_image(*args):
    """Runs <build>/fenix-image ARGS...; its standard output."""
    done = subprocess.run([build_file("fenix-image"), *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def make_section(tmp_dir, payload, type_="app", version="1.0.0.1", *extra, hdr_len=None, boot_header=False):
    """One image section of payload (bytes) made by fenix-image; its bytes. hdr_len gives an extended header
    of that length, boot_header the boot loader's header copy at payload byte 240."""
    if hdr_len is not None:
        extra += ("-H", str(hdr_len))
    if boot_header:
        extra += ("--boot-header",)
    src = os.path.join(str(tmp_dir), "payload-%d" % time.monotonic_ns())
    out = src + ".section"
    with open(src, "wb") as f:
        f.write(payload)
    fenix_image("create", "-t", type_, "-V", version, *extra, "-o", out, src)
    with open(out, "rb") as f:
        data = f.read()
    os.unlink(src)
    os.unlink(out)
    return data


def corrupt(data, offset=-1):
    """The same bytes with one bit flipped (by default in the last payload byte): the CRC no longer matches."""
    b = bytearray(data)
    b[offset] ^= 0x01
    return bytes(b)


def make_bundle(tmp_dir, *sections):
    """Sections (bytes) joined into one bundle by fenix-image; its bytes."""
    names = []
    for i, data in enumerate(sections):
        names.append(os.path.join(str(tmp_dir), "bundle-part-%d-%d" % (time.monotonic_ns(), i)))
        with open(names[-1], "wb") as f:
            f.write(data)
    out = names[0] + ".bundle" if names else os.path.join(str(tmp_dir), "empty.bundle")
    fenix_image("bundle", "-o", out, *names)
    with open(out, "rb") as f:
        data = f.read()
    for n in names + [out]:
        os.unlink(n)
    return data


_QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')
_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"'}


def _unescape(text):
    raw = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            raw += c.encode()
            i += 1
        elif text[i + 1] in "01234567":
            raw.append(int(text[i + 1:i + 4], 8))
            i += 4
        else:
            raw += _ESCAPES[text[i + 1]].encode()
            i += 2
    return raw.decode(errors="surrogateescape")


def parse_command(line):
    """One line of commands.log (`sh -c "LINE"` or `exec tftp "ARG"...`, C-escaped) as an argv list."""
    head, _, rest = line.partition(' "')
    words = head.split()
    assert words in (["sh", "-c"], ["exec", "tftp"]), "not a commands.log line: %r" % line
    args = [_unescape(m) for m in _QUOTED.findall('"' + rest)] if rest else []
    return words + args


class Console:
    """One `boardsim boot` under pexpect. expect/expect_exact/send as pexpect's; the transcript collects
    everything read."""

    def __init__(self, args, timeout, terminal, encoding, cmd=None, env=None, off_at_close=False):
        """`boardsim boot ARGS...`, or cmd (an argv that ends in running boardsim boot) with env.
        off_at_close: close() powers the board off and waits for it (the e500 machine's BOARD/user is read
        back from its flash at power-off), rather than killing boardsim."""
        cmd = cmd or [PYTHON, BOARDSIM, "boot", *map(str, args)]
        self.transfer_log = ""  # what the sender of the last transfer() wrote on its standard error
        self.terminal = terminal
        self.off_at_close = off_at_close
        kw = dict(timeout=timeout, env=env or boardsim_env(), encoding=encoding)
        if encoding:
            kw["codec_errors"] = "replace"
        if terminal:
            self.child = pexpect.spawn(cmd[0], cmd[1:], dimensions=(40, 160), **kw)
        else:
            self.child = pexpect.popen_spawn.PopenSpawn(cmd, **kw)
        self.seen = "" if encoding else b""
        self.status = None
        self.board = None  # the SimBoard that booted it, if any

    def _collect(self):
        before = self.child.before if isinstance(self.child.before, (str, bytes)) else self.seen[:0]
        after = self.child.after if isinstance(self.child.after, (str, bytes)) else self.seen[:0]
        self.seen += before + after

    def expect(self, pattern, timeout=-1):
        """A regular expression (or a list, or pexpect.EOF / TIMEOUT); returns the index matched."""
        i = self.child.expect(pattern, timeout=timeout)
        self._collect()
        return i

    def expect_exact(self, text, timeout=-1):
        """Exact text; returns what came before it."""
        i = self.child.expect_exact(text, timeout=timeout)
        before = self.child.before
        self._collect()
        return before if not isinstance(text, list) else i

    def send(self, data):
        self.child.send(data)

    def sendline(self, line=""):
        """The line and a carriage return, as the Enter key of a serial terminal sends it."""
        self.child.send(line + ("\r" if isinstance(line, str) else b"\r"))

    def interrupt(self):
        """Ctrl-C on the console."""
        self.child.send("\x03" if self.seen[:0] == "" else b"\x03")

    def power_off(self):
        """Ctrl-] on a terminal console; SIGTERM to boardsim otherwise (both power off)."""
        if self.terminal:
            self.child.send("\x1d" if self.seen[:0] == "" else b"\x1d")
        else:
            self.child.kill(signal.SIGTERM)

    def transfer(self, argv, timeout=60):
        """Runs argv (a file sender such as `sx -k FILE`) with its standard input and output on the console
        until it ends; its exit status. What the board wrote meanwhile stays to be expected afterwards.
        Plain consoles only: a terminal console would take a Ctrl-] byte of the data for the power switch."""
        assert not self.terminal, "a transfer needs the plain console (terminal=False)"
        # The sender's own report (sx writes its progress and its errors there) is kept for a failing test's
        # message: transfer_log.
        said = tempfile.TemporaryFile()
        sender = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=said)
        board_in = self.child.proc.stdin

        def to_board():
            while True:
                data = os.read(sender.stdout.fileno(), 4096)
                if not data:
                    return
                board_in.write(data)
                board_in.flush()
        pump = threading.Thread(target=to_board, daemon=True)
        pump.start()
        deadline = time.monotonic() + timeout
        from_board = self.seen[:0]
        try:
            while sender.poll() is None and time.monotonic() < deadline:
                data = self.child.read_nonblocking(4096, timeout=0.01)
                if not data:
                    time.sleep(0.002)
                    continue
                from_board += data
                sender.stdin.write(data.encode("latin-1") if isinstance(data, str) else data)
                sender.stdin.flush()
        except (BrokenPipeError, pexpect.EOF):
            pass  # the sender or the board ended first: the sender still gets to finish
        finally:
            try:
                sender.stdin.close()
            except BrokenPipeError:
                pass
            try:
                status = sender.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                sender.kill()
                status = sender.wait()
            pump.join(5)
            # Back into what PopenSpawn has read and not yet handed out (pexpect 4.8 keeps it in _buf).
            self.child._buf = from_board + self.child._buf
            said.seek(0)
            self.transfer_log = said.read().decode(errors="replace")
            said.close()
        return status

    @property
    def pid(self):
        return self.child.pid if self.terminal else self.child.proc.pid

    def wait(self, timeout=-1):
        """Waits for boardsim to end; its exit status."""
        if self.status is None:
            self.expect(pexpect.EOF, timeout=timeout)
            if self.terminal:
                self.child.close()
                self.status = self.child.exitstatus if self.child.signalstatus is None \
                    else -self.child.signalstatus
            else:
                self.status = self.child.wait()
        return self.status

    def transcript(self):
        """Everything read so far, with CR LF and lone CR turned into "\\n"."""
        nl, cr = ("\n", "\r") if self.seen[:0] == "" else (b"\n", b"\r")
        return self.seen.replace(cr + nl, nl).replace(cr, nl)

    def close(self):
        if self.status is None and self.off_at_close:
            try:
                self.power_off()
                self.wait(timeout=30)
            except Exception:
                pass
        if self.status is None:
            try:
                if self.terminal:
                    self.child.terminate(force=True)
                else:
                    self.child.kill(signal.SIGKILL)
                    self.child.wait()
            except Exception:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def machine_args(machine):
    return ["--machine", machine] if machine else []


class SimBoard:
    """A board directory (boardsim new) and the verbs that use it. machine is the machine its boots and
    exec use unless a call names one: None (boardsim's default, desk) or "e500"."""

    def __init__(self, path, machine=None):
        self.path = str(path)
        self.machine = None if machine == "desk" else machine

    @classmethod
    def new(cls, path, *new_args, machine=None):
        boardsim("new", path, *new_args)
        return cls(path, machine)

    def _machine(self, machine):
        return self.machine if machine is None else machine

    def program(self, name):
        """A program that runs inside this board (fenixboot, or one of tests/board/progs) as its machine
        runs it: the host build's on the desk machine, the PowerPC build's on the e500 machine."""
        return os.path.join(ppc_build_dir(), name) if self.machine == "e500" else build_file(name)

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    @property
    def user(self):
        """The persistent filesystem's content: the board's /user."""
        return self.file("user")

    @property
    def tftp(self):
        """The lab host's TFTP root (10.200.0.1)."""
        return self.file("tftp")

    def put_user(self, name, data, mode=0o644):
        return self._put(self.user, name, data, mode)

    def put_tftp(self, name, data, mode=0o644):
        return self._put(self.tftp, name, data, mode)

    @staticmethod
    def _put(top, name, data, mode):
        path = os.path.join(top, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(path, mode)
        return path

    def boot(self, *args, timeout=60, terminal=False, encoding="utf-8", machine=None):
        """`boardsim boot BOARD ARGS...` on a Console (use it as a context manager); machine "e500" boots
        the emulated PowerPC board (--machine), "desk" the default one, None the board's machine."""
        on = self._machine(machine)
        con = Console([self.path, *machine_args(on), *args], timeout, terminal, encoding, off_at_close=on == "e500")
        con.board = self  # what a look inside the running board goes through (waiting.py)
        return con

    def exec(self, *command, options=(), input=None, timeout=120, machine=None):
        """`boardsim exec [OPTIONS] BOARD -- COMMAND...`: (exit status, stdout, stderr) as text. machine
        matters only when the board is off (a running board runs the command on its own machine)."""
        done = boardsim("exec", *machine_args(self._machine(machine)), *options, self.path, "--", *command, input=input,
                        timeout=timeout, check=False)
        return (done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace"))

    def sh(self, script, options=(), timeout=120, machine=None):
        """A busybox sh script inside the board (exec mode: devices, /user mounted, fresh /tmp)."""
        return self.exec("/bin/sh", "-c", script, options=options, timeout=timeout, machine=machine)

    def vpd_get(self, offset):
        return int(boardsim("vpd", self.path, offset).stdout.split()[0])

    def vpd_set(self, offset, value):
        boardsim("vpd", self.path, "%s=%d" % (offset, value))

    def env(self, *entries):
        """Rewrites the boot loader environment with exactly the NAME=VALUE entries (none: erased)."""
        boardsim("env", "--replace", self.path, *entries)

    def log(self, name, markers=False):
        """Lines of BOARD/run/NAME.log (flash, i2c, commands, boot), without the lines that mark where each
        power-on starts ("[boardsim] boot N of M at TIME", "[boardsim] exec at ...") unless markers."""
        try:
            with open(self.file("run", name + ".log"), errors="surrogateescape") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return lines if markers else [l for l in lines if not l.startswith(MARKER)]

    def commands(self):
        """What the board ran since `boot` started, from BOARD/run/commands.log: one argv list per start,
        ["sh", "-c", LINE] for a command line, ["exec", "tftp", ARG...] for tftp started without a shell."""
        return [parse_command(line) for line in self.log("commands")]

    def flash(self, part):
        with open(self.file("flash", part + ".bin"), "rb") as f:
            return f.read()

    def leftovers(self):
        """What of this board is still running or mounted anywhere: a list of descriptions, empty when the
        board is completely off."""
        real = os.path.realpath(self.path)
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
                root = os.readlink("/proc/%s/root" % pid)
            except OSError:
                continue
            if real in cmd or root.startswith(real + "/"):
                found.append("process %s: %s (root %s)" % (pid, cmd.strip(), root))
        with open("/proc/self/mountinfo") as f:
            for line in f:
                if real in line:
                    found.append("mount: " + line.strip())
        return found

    def wait_off(self, timeout=10):
        """Waits until leftovers() is empty; returns what is left then."""
        deadline = time.monotonic() + timeout
        while True:
            left = self.leftovers()
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.1)


def board_script(directory, body, name="program.sh"):
    """An executable busybox sh script for `boot --program` or `exec`; its path."""
    path = os.path.join(str(directory), name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path
