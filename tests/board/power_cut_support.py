"""Power cuts during a kernel + application install from USB files, then the next boot: shared by the board
test of a few fixed cut points (test_power_cuts.py) and the driver that cuts at every point
(bench/power_cuts.py).

The install is the one the USB boot makes for a replacement file: the installer on
/mnt/usb/VELA512_replaceN_OS.img with check_same_version 1 and slot N, which asks the operator nothing.
Scenario(by_usb_boot=True) has the board program's own USB boot make it; by default install-probe makes the
same call in `boardsim exec`, with no boot around it (`install_and_cut` is the one place that differs).
"""
import io
import os
import random
import re
import selectors
import subprocess
import tarfile
import time

from boot_support import app_script
from fenixsim import BOARDSIM, PYTHON, SimBoard, boardsim_env, build_file, make_section

# Starting states: what the slots hold, the selected image, and the slot the replacement goes into.
STATES = {
    "unselected": {"slots": {1: "old1"}, "selected": 1, "target": 2},
    "selected": {"slots": {1: "old1", 2: "old2"}, "selected": 2, "target": 2},
    "only": {"slots": {1: "old1"}, "selected": 1, "target": 1},
}
NEW_APP = "new"
APP_LINE = re.compile(r"APP (\S+) running")


def app_section(tmp_dir, name, version, filler=0):
    """An application section whose application prints "APP <name> running"; filler bytes of incompressible
    data make the slot file that long, so that cuts inside it land in different write pieces."""
    members = {"home/bin/mp.elf.strip": (app_script(name).encode(), 0o755),
               "home/bin/distro-id": (b"fenix\n", 0o644)}
    if filler:
        members["home/filler"] = (random.Random(name).randbytes(filler), 0o644)
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for d in ("home", "home/bin"):
            info = tarfile.TarInfo(d)
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(info)
        for member, (data, mode) in members.items():
            info = tarfile.TarInfo(member)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
    return make_section(tmp_dir, out.getvalue(), "app", version)


def kernel_section(tmp_dir, erase_size, version, seed):
    """A kernel section of three erase blocks, the last one partly."""
    body = random.Random(seed).randbytes(2 * erase_size + erase_size // 2 - 16)
    return make_section(tmp_dir, body, "kernel", version)


class Scenario:
    """The images of one driver or test run: the old kernel and applications, the replacement bundle."""

    def __init__(self, tmp_dir, erase_size=65536, app_filler=1 << 20, by_usb_boot=False):
        self.tmp_dir = str(tmp_dir)
        self.by_usb_boot = by_usb_boot
        self.erase_size = erase_size
        self.old_kernel = kernel_section(tmp_dir, erase_size, "1.0.0.1", 1)
        self.new_kernel = kernel_section(tmp_dir, erase_size, "2.0.0.1", 2)
        self.old_apps = {name: app_section(tmp_dir, name, "1.0.0.%d" % i, 4096)
                         for i, name in enumerate(("old1", "old2"), 1)}
        self.new_app = app_section(tmp_dir, NEW_APP, "2.0.0.2", app_filler)
        self.bundle = self.new_kernel + self.new_app

    def board(self, path, state):
        """A fresh board in the starting state: the old kernel, the old slots, the selection."""
        board = SimBoard.new(path, "--erase-size", str(self.erase_size))
        with open(board.file("flash", "kernel.bin"), "r+b") as f:
            f.write(self.old_kernel)
        for slot, name in STATES[state]["slots"].items():
            board.put_user("images/image%d" % slot, self.old_apps[name])
        board.vpd_set(256, STATES[state]["selected"])
        return board

    def stick(self, board, state):
        usb = board.path + "-usb"
        os.makedirs(usb, exist_ok=True)
        with open(os.path.join(usb, self.usb_name(state)), "wb") as f:
            f.write(self.bundle)
        return usb

    @staticmethod
    def usb_name(state):
        return "VELA512_replace%d_OS.img" % STATES[state]["target"]

    def install_and_cut(self, board, state, cut=None):
        """The replacement install from the stick, with the power cut at cut (a fault spec) if given.
        Returns (cut reached, the simulator's and the installer's output)."""
        usb = self.stick(board, state)
        faults = ["--fault", cut] if cut else []
        if self.by_usb_boot:
            # The board program's USB boot: byte 315 at 213 and the stick plugged in. The cut numbers then
            # count the boot's own requests before the install too (kernel_write_requests finds them the
            # same way). Afterwards the byte goes back to 0, so that the next power-on, with no stick,
            # does not wait for one.
            board.vpd_set(315, 213)
            done = subprocess.run([PYTHON, BOARDSIM, "boot", "--usb", usb, *faults, board.path],
                                  capture_output=True, timeout=300, env=boardsim_env(),
                                  stdin=subprocess.DEVNULL)
            board.vpd_set(315, 0)
            out = done.stdout.decode(errors="replace")
            reached = "[boardsim] power cut: " in out
            if not reached and "Image%d updated succeeded" % STATES[state]["target"] not in out:
                raise AssertionError("the install failed without the cut: %s" % out[-2000:])
            return reached, out
        done = subprocess.run([PYTHON, BOARDSIM, "exec", "--usb", usb, *faults, board.path, "--",
                               build_file("install-probe"), "/mnt/usb/" + self.usb_name(state), "1",
                               str(STATES[state]["target"])],
                              capture_output=True, timeout=300, env=boardsim_env(), stdin=subprocess.DEVNULL)
        out = done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")
        reached = "boardsim: power cut: " in out
        if not reached and (done.returncode != 0 or "result 1" not in out):
            raise AssertionError("the install failed without the cut: %s" % out[-2000:])
        return reached, out

    def kernel_write_requests(self, path, state):
        """The request numbers (for cut:flash:N) of the kernel section's block-preserving write, found by an
        install without a cut on a board of its own."""
        board = self.board(path, state)
        self.install_and_cut(board, state)
        numbers = []
        for n, line in enumerate(board.log("flash"), 1):
            part, op, offset, length = line.split()[:4]
            if part == "kernel" and op in ("read", "erase", "write") and int(length) in (self.erase_size, 1024):
                numbers.append((n, "%s %s %s" % (op, offset, length)))
        return numbers

    def slot_offsets(self, count=20):
        """count byte counts of the slot file, from 0 to its whole length."""
        size = len(self.new_app)
        return [round(i * size / (count - 1)) for i in range(count)]

    @staticmethod
    def new_file(state):
        """The file the installer writes the slot's new image into (below /user) before it renames it over
        the slot file."""
        return "images/image%d.new" % STATES[state]["target"]

    def slot_cuts(self, state, count=20):
        """The cuts of the slot write, as (kind, fault spec, label): count byte counts of the new file, from
        0 to its whole length; then its flush, its rename over the slot file, and the directory's flush
        after the rename."""
        new = self.new_file(state)
        size = len(self.new_app)
        cuts = [("slot file byte", "cut:user:%s:%d" % (new, b), "byte %d of %d" % (b, size))
                for b in self.slot_offsets(count)]
        return cuts + [("slot file step", "cut:user:%s:fsync" % new, "new file's flush"),
                       ("slot file step", "cut:user:%s:rename" % new, "rename over the slot"),
                       ("slot file step", "cut:user:images:fsync", "directory flush after the rename")]

    def kernel_state(self, board):
        content = board.flash("kernel")
        for name, data in (("new", self.new_kernel), ("old", self.old_kernel)):
            if content[:len(data)] == data:
                return name
        return "torn"


def boot_again(board, boots=2, timeout=40):
    """Powers the board on again (no stick, no fault) for up to `boots` boots; returns (outcome, transcript).
    Outcome: the name of the application that runs, "rescue menu" when the board waits in it for an
    operator, "reboots" when every boot ended in a reboot request."""
    proc = subprocess.Popen([PYTHON, BOARDSIM, "boot", board.path, "--boots", str(boots)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=boardsim_env())
    text = b""
    try:
        # The console stays open (no key is pressed) until the board has shown what it does.
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not sel.select(max(0.0, deadline - time.monotonic())):
                break
            data = os.read(proc.stdout.fileno(), 65536)
            if not data:
                break
            text += data
            if b"Option? : " in text or APP_LINE.search(text.decode(errors="replace")):
                break
    finally:
        if proc.poll() is None:
            proc.terminate()  # power off
        proc.wait(30)
        text += proc.stdout.read() or b""
    transcript = text.decode(errors="replace").replace("\r\n", "\n")
    app = APP_LINE.search(transcript)
    if app:
        return app.group(1), transcript
    if "Entering Rescue Mode." in transcript:
        return "rescue menu", transcript
    if "[boardsim] no boots left (--boots %d): staying off" % boots in transcript:
        return "reboots", transcript
    return "nothing", transcript
