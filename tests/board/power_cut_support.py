"""Power cuts during a kernel + application install from USB files, then the next boot: shared by the board
test of a few fixed cut points (test_power_cuts.py) and the driver that cuts at every point
(bench/power_cuts.py).

The install is the one the USB boot makes for a replacement file: the installer on
/mnt/usb/VELA512_replaceN_OS.img with check_same_version 1 and slot N, which asks the operator nothing.
Scenario(by_usb_boot=True) has the board program's own USB boot make it; by default install-probe makes the
same call in `boardsim exec`, with no boot around it (`install_and_cut` is the one place that differs).

Scenario(machine="e500") runs the USB boot on the e500 machine, whose cuts are exact at the block layer
(boardsim's cut:read:PART:N and cut:write:PART:N faults; see e500_cuts).
"""
import io
import os
import random
import re
import selectors
import shutil
import subprocess
import tarfile
import threading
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

    def __init__(self, tmp_dir, erase_size=65536, app_filler=1 << 20, by_usb_boot=False, machine="desk"):
        self.tmp_dir = str(tmp_dir)
        self.machine = machine
        self.by_usb_boot = by_usb_boot or machine != "desk"  # install-probe is a program of the desk's build
        self.erase_size = erase_size
        self.old_kernel = kernel_section(tmp_dir, erase_size, "1.0.0.1", 1)
        self.new_kernel = kernel_section(tmp_dir, erase_size, "2.0.0.1", 2)
        self.old_apps = {name: app_section(tmp_dir, name, "1.0.0.%d" % i, 4096)
                         for i, name in enumerate(("old1", "old2"), 1)}
        self.new_app = app_section(tmp_dir, NEW_APP, "2.0.0.2", app_filler)
        self.bundle = self.new_kernel + self.new_app
        self.templates = {}
        self.templates_lock = threading.Lock()

    def board(self, path, state):
        """A board in the starting state: the old kernel, the old slots, the selection. On the e500 machine a
        copy of a board whose user partition the kernel has mounted once (see used_board)."""
        if self.machine == "desk":
            return self.fresh_board(path, state)
        with self.templates_lock:
            if state not in self.templates:
                self.templates[state] = self.used_board(os.path.join(self.tmp_dir, "template-" + state), state)
        # copytree keeps the files' times, so the copy's user partition still matches its BOARD/user and
        # is booted as the kernel left it.
        shutil.copytree(self.templates[state].path, str(path), symlinks=True)
        return SimBoard(path)

    def used_board(self, path, state):
        """A fresh board whose /user the e500 board's kernel has mounted once. mkfs.jffs2 leaves the free
        blocks without cleanmarkers, so the first mount has the kernel erase them all (a write to the start
        of each block) in the background for a second or two; a board in use has had that done long ago,
        and its installs' writes are the install's own."""
        board = self.fresh_board(path, state)
        rc, out, err = board.exec("sleep", "5", machine=self.machine, timeout=120)
        if rc != 0:
            raise AssertionError("the board did not come up: %s %s" % (out, err))
        return board

    def fresh_board(self, path, state):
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
        """The replacement install from the stick, with the power cut at cut (a fault spec, or a list of
        them) if given. Returns (cut reached, the simulator's and the installer's output)."""
        usb = self.stick(board, state)
        faults = [a for spec in ([cut] if isinstance(cut, str) else cut or []) for a in ("--fault", spec)]
        if self.by_usb_boot:
            # The board program's USB boot: byte 315 at 213 and the stick plugged in. The cut numbers then
            # count the boot's own requests before the install too (kernel_write_requests finds them the
            # same way). Afterwards the byte goes back to 0, so that the next power-on, with no stick,
            # does not wait for one.
            board.vpd_set(315, 213)
            done = subprocess.run([PYTHON, BOARDSIM, "boot", "--machine", self.machine, "--usb", usb, *faults,
                                   board.path],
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

    def e500_cuts(self, path, state, kernel_every=8, slot_points=20, last_writes=6):
        """The cuts of the e500 machine, as (kind, fault spec, label), found by an install without a cut on a
        board of its own that counts the kernel and user partitions' requests (count:PART). Each MTD write
        or erase reaches the disk before it returns (the machine's flash is written through), so the disk
        writes are the installer's and jffs2's own, in their order:
        - "kernel page read": every kernel_every-th of the installer's reads of the blocks it rewrites (block2mtd
          reads each 4 KiB page before it erases or writes into it);
        - "kernel disk write": every kernel_every-th write that reaches the kernel partition (a block's erase,
          a page of a 1 KiB piece), with nothing of it stored and with half of it stored (a flash stopped
          while programming it);
        - "user disk write": slot_points of the writes that reach the user partition from the kernel write
          on, evenly from the first to the last but last_writes (the jffs2 nodes of imageN.new), each with
          nothing and with half of it stored;
        - "last user disk writes": the last last_writes writes of the user partition, each with nothing of it
          stored (the rename's new directory entry, and the old nodes it makes obsolete, marked in place)."""
        board = self.board(path, state)
        self.install_and_cut(board, state, ["count:kernel", "count:user-char"])
        requests = []
        counts = {}
        with open(board.file("run", "e500", "requests.log")) as f:
            for line in f:
                _, part, op, offset, length = line.split()[:5]
                if op in ("read", "write"):
                    n = counts[op, part] = counts.get((op, part), 0) + 1
                    requests.append((part, op, n, int(offset), int(length)))
        first_write = next(i for i, r in enumerate(requests) if r[:2] == ("kernel", "write"))
        # The installer's reads: from its read of the section's first block, the last one at offset 0
        # before its first write.
        start = max(i for i, r in enumerate(requests[:first_write]) if r[:2] == ("kernel", "read") and r[3] == 0)
        reads = [r for r in requests[start:] if r[:2] == ("kernel", "read")]
        writes = [r for r in requests if r[:2] == ("kernel", "write")]
        slot = [r for r in requests[first_write:] if r[:2] == ("user-char", "write")]
        slot, last = slot[:-last_writes], slot[-last_writes:]
        if slot_points < len(slot):
            slot = [slot[round(i * (len(slot) - 1) / (slot_points - 1))] for i in range(slot_points)]

        def whole_and_half(length):
            return [None, length // 2]
        cuts = []
        for kind, chosen, stored in (("kernel page read", reads[::kernel_every], lambda length: [None]),
                                     ("kernel disk write", writes[::kernel_every], whole_and_half),
                                     ("user disk write", slot, whole_and_half),
                                     ("last user disk writes", last, lambda length: [None])):
            for part, op, n, offset, length in chosen:
                for b in stored(length):
                    label = "%s %s %d %d" % (part, op, offset, length)
                    if b is None:
                        cuts.append((kind, "cut:%s:%s:%d" % (op, part, n), label))
                    else:
                        cuts.append((kind, "cut:%s:%s:%d:%d" % (op, part, n, b), label + ", first %d" % b))
        return cuts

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


def boot_again(board, boots=2, timeout=40, machine="desk"):
    """Powers the board on again (no stick, no fault) for up to `boots` boots; returns (outcome, transcript).
    Outcome: the name of the application that runs, "rescue menu" when the board waits in it for an
    operator, "reboots" when every boot ended in a reboot request."""
    proc = subprocess.Popen([PYTHON, BOARDSIM, "boot", "--machine", machine, board.path, "--boots", str(boots)],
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
