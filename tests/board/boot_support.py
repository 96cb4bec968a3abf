"""Boards, application images and console transcripts for the boot scenarios (test_boot*.py,
test_launch*.py): images are made with the project's own fenix-image, application archives with tarfile,
and every boot is driven on the simulated console with pexpect."""
import gzip
import io
import os
import re
import subprocess
import tarfile

import pexpect

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOARDSIM = os.path.join(REPO, "sim", "boardsim")

MAGIC_APP = 0x01475259
MAGIC_UBOOT = 0x02475259
MAGIC_KERNEL = 0x03475259
MAGIC_DIAGS = 0x06475259

# The simulator's line when the program asked for a reboot and then ended with status 0.
RESET_END = "[boardsim] boot 1 ended: exit status 0, reboot requested"
NORMAL_END = "[boardsim] boot 1 ended: exit status 0"


def build_dir():
    return os.environ.get("FENIX_BUILD") or os.path.join(REPO, "build")


def build_file(name):
    return os.path.join(build_dir(), name)


def app_script(text):
    """A stand-in application: a shell script that says who it is and shows what it inherited."""
    return ("#!/bin/sh\n"
            f'echo "APP {text} running"\n'
            'echo "APP env FOO=[$FOO] BAZ=[$BAZ] LD_PRELOAD=[$LD_PRELOAD]"\n'
            'echo "APP args [$0] [$*]"\n')


def app_archive(app="slot-app", distro_id=True, install_sh=None, env_setup=None, diags=None, extra=None):
    """A gzip-compressed tar archive as the application section carries it. app: the text the application
    prints (None: no application); install_sh: the install script's body; env_setup: the environment file;
    diags: the text of a diagnostics program at mpdiag.elf.strip; extra: {member: (bytes, mode)}."""
    members = {}
    if app is not None:
        members["home/bin/mp.elf.strip"] = (app_script(app).encode(), 0o755)
    if distro_id:
        members["home/bin/distro-id"] = (b"fenix\n", 0o644)
    if install_sh is not None:
        members["home/bin/install.sh"] = (("#!/bin/sh\n" + install_sh).encode(), 0o755)
    if env_setup is not None:
        members["home/bin/env-setup"] = (env_setup.encode(), 0o644)
    if diags is not None:
        members["mpdiag.elf.strip"] = (app_script(diags).encode(), 0o755)
    members.update(extra or {})
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        dirs = sorted({os.path.dirname(m) for m in members if os.path.dirname(m)})
        for d in dirs:
            info = tarfile.TarInfo(d)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            tar.addfile(info)
        for name, (data, mode) in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def debugger_payload(text="gdb stand-in"):
    """The debugger as the other slot carries it: a gzip-compressed executable."""
    script = f'#!/bin/sh\necho "{text}: $*"\n'
    return gzip.compress(script.encode())


def section(tmp_path, payload, type_="app", version="1.2.3.4", hdr_len=None):
    """One image section made by fenix-image."""
    src = tmp_path / f"payload-{os.getpid()}-{id(payload)}"
    out = tmp_path / f"section-{os.getpid()}-{id(payload)}"
    src.write_bytes(payload)
    cmd = [build_file("fenix-image"), "create", "-t", type_, "-V", version, "-o", str(out)]
    if hdr_len is not None:
        cmd += ["-H", str(hdr_len)]
    done = subprocess.run(cmd + [str(src)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    data = out.read_bytes()
    src.unlink()
    out.unlink()
    return data


def corrupt(data, offset=-1):
    """The same section with one payload byte flipped: its CRC no longer matches."""
    b = bytearray(data)
    b[offset] ^= 0x01
    return bytes(b)


class Boot:
    """One boot on the console: expect lines, send keys, collect the transcript."""

    def __init__(self, board, args, timeout):
        self.board = board
        env = dict(os.environ, BOARDSIM_BUILD=build_dir())
        self.child = pexpect.spawn(BOARDSIM, ["boot", board.path] + list(args), env=env, timeout=timeout,
                                   encoding="utf-8", codec_errors="replace")
        self.seen = ""

    def expect(self, text):
        """Waits for the exact text (its line ends as the console sends them); returns what came before it."""
        self.child.expect_exact(text.replace("\n", "\r\n"))
        before = self.child.before
        self.seen += before + self.child.after
        return before

    def send(self, keys):
        self.child.send(keys)

    def finish(self):
        """Waits for the end of the boot; the whole transcript with plain line ends."""
        self.child.expect(pexpect.EOF)
        self.seen += self.child.before
        self.child.close()
        self.status = self.child.exitstatus
        return self.transcript()

    def transcript(self):
        return self.seen.replace("\r\n", "\n").replace("\r", "")


class Board:
    """A board directory made by `boardsim new`, set up by writing its files and partitions."""

    def __init__(self, path):
        self.path = str(path)
        self.tmp = path.parent
        done = subprocess.run([BOARDSIM, "new", self.path], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr

    def images(self):
        d = os.path.join(self.path, "user", "images")
        os.makedirs(d, exist_ok=True)
        return d

    def slot(self, n, data):
        """Writes the slot file (bytes), or removes it (None)."""
        path = os.path.join(self.images(), f"image{n}")
        if data is None:
            if os.path.exists(path):
                os.unlink(path)
        else:
            with open(path, "wb") as f:
                f.write(data)

    def app_slot(self, n, app=None, **archive):
        """Slot n holding one application section whose application prints "APP <app> running"."""
        self.slot(n, section(self.tmp, app_archive(app or f"slot{n}", **archive)))

    def env(self, *entries):
        done = subprocess.run([BOARDSIM, "env", self.path, *entries], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr

    def vpd(self, offset, value=None):
        arg = str(offset) if value is None else f"{offset}={value}"
        done = subprocess.run([BOARDSIM, "vpd", self.path, arg], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return int(done.stdout.split()[0]) if value is None else None

    def boot(self, *args, timeout=60):
        return Boot(self, args, timeout)

    def boot_through(self, *args, timeout=60):
        """A boot that needs no key: its whole transcript."""
        b = self.boot(*args, timeout=timeout)
        text = b.finish()
        self.last_status = b.status
        return text

    def exec(self, *command, stdin=b"", timeout=60):
        """Runs a command inside the board; (exit status, standard output, standard error) kept apart."""
        env = dict(os.environ, BOARDSIM_BUILD=build_dir())
        done = subprocess.run([BOARDSIM, "exec", self.path, "--", *command], input=stdin, capture_output=True,
                              timeout=timeout, env=env)
        return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def lines(text):
    return [l for l in text.split("\n") if l]


def in_order(text, *parts):
    """True when every part appears in text, each after the one before."""
    pos = 0
    for p in parts:
        i = text.find(p, pos)
        if i < 0:
            return False
        pos = i + len(p)
    return True


def assert_in_order(text, *parts):
    pos = 0
    for p in parts:
        i = text.find(p, pos)
        assert i >= 0, f"{p!r} not found after position {pos} in:\n{text}"
        pos = i + len(p)


def hexmagic(value):
    return "0x%x" % value


RE_BOARDSIM = re.compile(r"^\[boardsim\].*$", re.M)
