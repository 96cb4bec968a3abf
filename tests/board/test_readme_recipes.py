"""The recipes of README.md and sim/README.md, run as written.

Every command block marked `<!-- recipe: NAME -->` is read from the README text itself and run line by
line, in order, as a user would type it in a checkout: in a desk directory that holds the links sim, build
and build-ppc and the user's own files the recipes name (release.img, app.tar.gz, vmlinux.bin, ...), with
`fenix-image` on the PATH, and in a private mount namespace whose /tmp is the test's own directory. The
table below says, for each line, what the user does with it and what it must show; a README line that the
table does not know (or a table line the README lost) fails the test, so a recipe cannot drift from the
tools.
"""
import json
import os
import re
import subprocess

import pytest

from boot_support import app_archive
from fenixsim import REPO, Console, build_dir, fenix_image
from serial_support import SWITCH, SWITCH_BACK
from usb_support import REPLACEMENT_QUESTION, STICK_QUESTION

pytestmark = pytest.mark.needs("desk_only", reason="the READMEs' recipes run as written, each on the machine it names")

README_FILES = ("README.md", "sim/README.md")
RECIPE = re.compile(r"<!-- recipe: (\S+) -->[ \t]*\n[ \t]*```sh\n(.*?)\n[ \t]*```", re.S)
PPC_PROGRAM = os.path.join(REPO, "build-ppc", "fenixboot")
MENU = "Option? : "


def readme_recipes():
    found = {}
    for name in README_FILES:
        with open(os.path.join(REPO, name)) as f:
            for m in RECIPE.finditer(f.read()):
                assert m.group(1) not in found, "two recipes named %s" % m.group(1)
                found[m.group(1)] = [line.strip() for line in m.group(2).splitlines() if line.strip()]
    return found


def command(line):
    """A recipe line without its comment (white space, then # to the end, as the shell reads it)."""
    return re.split(r"\s#", line, maxsplit=1)[0].strip()


class Desk:
    """The user's checkout and /tmp for one recipe."""

    def __init__(self, tmp_path):
        # The checkout is /tmp/desk of the recipe's own /tmp.
        self.tmp = tmp_path / "tmp"
        self.dir = self.tmp / "desk"
        self.tmp.mkdir()
        os.chmod(self.tmp, 0o1777)
        self.dir.mkdir()
        # The checkout's sim/ and build directories, bound in (the checkout itself may lie under /tmp).
        self.binds = [(os.path.join(REPO, "sim"), "sim"), (build_dir(), "build")]
        if os.path.isdir(os.path.join(REPO, "build-ppc")):
            self.binds.append((os.path.join(REPO, "build-ppc"), "build-ppc"))
        for _, name in self.binds:
            (self.dir / name).mkdir()
        with open(os.path.join(REPO, "VERSION"), "rb") as f:
            (self.dir / "VERSION").write_bytes(f.read())
        # The files the recipes take as the user's own.
        (self.dir / "app.tar.gz").write_bytes(app_archive("from app.tar.gz"))
        fenix_image("create", "-t", "app", "-V", "1.2.3.4", "-o", self.dir / "release.img",
                    self.dir / "app.tar.gz")
        (self.dir / "vmlinux.bin").write_bytes(bytes((7 * i + (i >> 9)) & 0xFF for i in range(70000)))
        (self.dir / "u-boot.bin").write_bytes(bytes((3 * i + 1) & 0xFF for i in range(8192)))
        (self.dir / "try.sh").write_text('#!/bin/sh\necho "try.sh on $(hostname)"\n')
        os.chmod(self.dir / "try.sh", 0o755)
        self.env = dict(os.environ, FENIX_BUILD="/tmp/desk/build", PATH="/tmp/desk/build:" + os.environ["PATH"])

    def argv(self, line):
        # The private namespace's /tmp is this recipe's; the line runs as typed, in the desk directory. The
        # PID namespace ends whatever the line started when the test ends it (a shell does not always exec
        # its last command).
        binds = "".join('mount --bind "%s" "%s/%s" && ' % (source, self.dir, name) for source, name in self.binds)
        return ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
                "--mount-proc", "--", "/bin/sh", "-c",
                binds + 'mount --rbind "$1" /tmp && cd /tmp/desk && exec /bin/sh -c "$2"', "sh", str(self.tmp),
                line]

    def run(self, line, timeout=180, beside=None):
        """Runs line to its end; beside: the console of a boot this line is typed beside (a second terminal
        on the same desk: the boot's mount and PID namespaces)."""
        argv = self.argv(line)
        if beside:
            with open("/proc/%d/task/%d/children" % (beside.pid, beside.pid)) as f:
                init = int(f.read().split()[0])  # the namespaces' first process, below unshare
            argv = ["nsenter", "--target", str(init), "--mount", "--pid", "--", "/bin/sh", "-c",
                    'cd /tmp/desk && exec /bin/sh -c "$1"', "sh", line]
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout + done.stderr

    def console(self, line, terminal=False, timeout=120):
        return Console((), timeout, terminal, "utf-8", cmd=self.argv(line), env=self.env)

    def file(self, path):
        """A path of the recipe's /tmp, seen from the test."""
        return self.tmp / os.path.relpath(path, "/tmp")


# --- what each kind of line is ----------------------------------------------------------------------------

class Run:
    """A command that runs to its end by itself: exit status 0 (or status), the texts in its output, and a
    check of what it left (check(desk, output))."""

    def __init__(self, *texts, status=0, check=None, timeout=180):
        self.texts, self.status, self.check, self.timeout = texts, status, check, timeout

    def __call__(self, desk, line, during):
        status, out = desk.run(line, self.timeout)
        assert status == self.status, "%s: exit %d\n%s" % (line, status, out)
        for text in self.texts:
            assert text in out, "%s: no %r in\n%s" % (line, text, out)
        if self.check:
            self.check(desk, out)


class Boot:
    """A boot the user talks to: drive(con, desk, during) plays the user's part (during: the lines typed in a
    second terminal meanwhile, each run by during.next()); then boardsim's exit status."""

    def __init__(self, drive, status=0, terminal=False):
        self.drive, self.status, self.terminal = drive, status, terminal

    def __call__(self, desk, line, during):
        with desk.console(line, self.terminal) as con:
            during.console = con
            self.drive(con, desk, during)
            assert con.wait(timeout=120) == self.status, con.transcript()[-3000:]
        assert not during.left, "the recipe's lines for a second terminal were not run: %s" % during.left


class During:
    """A line typed in a second terminal while the boot before it runs; the boot's driver runs it."""

    def __init__(self, *texts):
        self.texts = texts


class Later:
    """The During lines of one boot, in order."""

    def __init__(self, desk, lines):
        self.desk, self.left, self.console = desk, list(lines), None

    def next(self):
        line, step = self.left.pop(0)
        status, out = self.desk.run(line, timeout=60, beside=self.console)
        assert status == 0, "%s: exit %d\n%s" % (line, status, out)
        for text in step.texts:
            assert text in out, "%s: no %r in\n%s" % (line, text, out)
        return out


# --- the boots of the recipes -----------------------------------------------------------------------------

def board_shell(con, desk, during):
    con.sendline("echo the board says $((6 * 7))")
    con.expect_exact("the board says 42")
    con.sendline("exit")


def stick_question(answer):
    def drive(con, desk, during):
        con.expect_exact(STICK_QUESTION.replace("\n", "\r\n"))
        con.sendline(answer)
        con.expect_exact("Demo application: image 1")
    return drive


def replacement_yes(con, desk, during):
    con.expect_exact(REPLACEMENT_QUESTION.replace("\n", "\r\n"))
    con.sendline("y")
    con.expect_exact("Image1 updated succeeded")
    con.expect_exact("Booting image '1'")
    con.expect_exact("Demo application: image 2")


def serial_download(con, desk, during):
    con.expect_exact(MENU)
    con.send("x")
    con.expect_exact(SWITCH)
    settings = during.next()  # stty from the second terminal: the line switched for the download
    for flag in ("speed 115200 baud", "cs8", "-parenb", "-icanon", "-isig", "-echo", "-opost"):
        assert flag in settings, settings
    con.send("\r")
    con.expect_exact("C")
    con.send("\x14")  # Ctrl-T: the terminal program's upload
    con.expect_exact("file name (empty: cancel): ")
    con.send("/tmp/kernel.img\r")
    con.expect_exact("[boardsim] upload ended: sx exit status 0", timeout=60)
    con.expect_exact(SWITCH_BACK)
    con.send("\r")
    con.expect_exact("Installing Kernel: ")
    con.expect_exact("File processed")
    con.expect_exact(MENU)
    con.power_off()  # Ctrl-]
    assert desk.file("/tmp/b/flash/kernel.bin").read_bytes()[:16] == desk.file("/tmp/kernel.img").read_bytes()[:16]


def dialogue_from_readme():
    """The TFTP rescue's questions and answers, from the README's table after the recipe."""
    with open(os.path.join(REPO, "sim/README.md")) as f:
        text = f.read()
    table = text[text.index("<!-- recipe: tftp-rescue -->"):].split("| The board asks | Answer |", 1)[1]
    rows = []
    for line in table.split("\n\n", 1)[0].splitlines():
        cells = re.findall(r"`([^`]*)`", line)
        if len(cells) >= 2:
            rows.append((cells[0], cells[1]))
    return rows


def tftp_rescue(con, desk, during):
    rows = dialogue_from_readme()
    assert [q for q, _ in rows][:2] == [MENU, "IP addr    :"], rows
    for question, answer in rows:
        con.expect_exact(question)
        con.send(answer) if question == MENU else con.sendline(answer)
    con.expect_exact("..........")  # the port settles: look at it from a second terminal meanwhile
    during.next()
    con.expect_exact("Install image as image 1 or 2 (hit return to just boot image): ", timeout=120)
    con.sendline("1")
    con.expect_exact(MENU)
    con.send("R")  # reboots into what was installed
    con.expect_exact("[boardsim] power on: boot 2 of 2")
    con.expect_exact(MENU)
    con.send("E")
    con.expect_exact("APP from app.tar.gz running")


def dots_then_ready(desk, out):
    # A dot a second while the stick is not ready: 4 s.
    assert re.search(r"can take up to 10 seconds\.\r?\n\.{3,5}USB mounted and ready!", out), out


def stored(path, check):
    def test(desk, out):
        check(desk.file(path))
    return test


def status_json(desk, out):
    with open(desk.file("/tmp/b.json")) as f:
        report = json.load(f)
    assert report["environment"]["flags"]["rescue_enable"]["value"] == 1
    assert report["environment"]["flags"]["shell_enable"]["value"] == 1
    assert report["eeprom"]["selected_image"]["value"] == 2 and report["eeprom"]["usb_boot"]["enabled"]


def erased_env(path):
    assert path.read_bytes() == b"\xff" * 256 * 1024


def extracted(name, section):
    """name holds the payload of the one-section file section (a plain 16-byte header)."""
    def check(desk, out):
        assert (desk.dir / name).read_bytes() == (desk.dir / section).read_bytes()[16:]
    return check


def same_bytes(name, bundle, offset_of):
    """name holds, byte for byte, the first section of type offset_of in bundle."""
    def check(desk, out):
        listing = json.loads(fenix_image("info", "--json", desk.dir / bundle))
        s = next(s for s in listing["sections"] if s["type"] == offset_of)
        data = (desk.dir / bundle).read_bytes()
        assert (desk.dir / name).read_bytes() == data[s["offset"]:s["offset"] + s["size"]]
    return check


def section_types(*types):
    def check(desk, out):
        listing = json.loads(out)
        assert [s["type"] for s in listing["sections"]] == list(types)
        assert {s["status"] for s in listing["sections"]} == {"good"}
    return check


RECIPES = {
    "fenix-image": [
        ("fenix-image create -t kernel -V 3.1.0.7 -H 64 -o kernel.sec vmlinux.bin", Run()),
        ("fenix-image create -t uboot -V 2.0.1.0 --boot-header -o uboot.sec u-boot.bin", Run()),
        ("fenix-image create -t app -V 1.2.10.11 -o app.sec app.tar.gz", Run()),
        ("fenix-image bundle -o bundle.img uboot.sec kernel.sec app.sec", Run()),
        ("fenix-image info bundle.img", Run("uboot", "kernel", "app", "2.0.1.0", "3.1.0.7", "1.2.10.11")),
        ("fenix-image info --json bundle.img", Run(check=section_types("uboot", "kernel", "app"))),
        ("fenix-image verify bundle.img", Run("3 sections, all good")),
        ("fenix-image extract -o app.tar.gz bundle.img", Run(check=extracted("app.tar.gz", "app.sec"))),
        ("fenix-image extract -s kernel --section-bytes -o - bundle.img > kernel.sec",
         Run(check=same_bytes("kernel.sec", "bundle.img", offset_of="kernel"))),
    ],
    "board-files": [
        ("sim/boardsim new /tmp/b", Run()),
        ("sim/boardsim env /tmp/b diagnostics=rescue gdbport=4321", Run()),
        ("sim/boardsim env /tmp/b --unset gdbport shell=on", Run()),
        ("sim/boardsim env /tmp/b", Run(check=lambda desk, out: out == "diagnostics=rescue\nshell=on\n")),
        ("sim/boardsim vpd /tmp/b 256=2 315=213 && sim/boardsim vpd /tmp/b 256 314 315",
         Run(check=lambda desk, out: out == "2\n255\n213\n")),
        ("sim/boardsim status /tmp/b", Run("  rescue_enable     1     from 'diagnostics=rescue'",
                                           "  shell_enable      1     from 'shell=on'",
                                           "  315 USB boot        213  on")),
        ("sim/boardsim status --json /tmp/b > /tmp/b.json", Run(check=status_json)),
        ("sim/boardsim env /tmp/b --replace", Run(check=stored("/tmp/b/flash/ubootenv.bin", erased_env))),
    ],
    "typical-day": [
        ("sim/boardsim new /tmp/b && sim/boardsim vpd /tmp/b 256=2", Run()),
        ("cp release.img /tmp/b/user/images/image2", Run()),
        ("sim/boardsim boot /tmp/b --boots 3", Run("Booting image '2'", "APP from app.tar.gz running",
                                                   "[boardsim] boot 1 ended: exit status 0")),
        ("sim/boardsim status /tmp/b", Run("  314 booted image    2    slot 2", "image2  ", "app 1.2.3.4 good")),
        ("sim/boardsim boot /tmp/b --program /bin/sh", Boot(board_shell)),
        ("sim/boardsim boot /tmp/b --program ./try.sh --no-link", Run("try.sh on fenix-board")),
    ],
    "powerpc": [
        ("sim/boardsim new /tmp/ppc && cp release.img /tmp/ppc/user/images/image1", Run()),
        ("sim/boardsim boot /tmp/ppc --program build-ppc/fenixboot",
         Run("Could not get MTD device info", "Booting image '1'", "APP from app.tar.gz running")),
    ],
    "usb-stick": [
        ("sim/boardsim demo /tmp/d", Run("Demo application: image 1")),
        ("mkdir /tmp/stick && cp /tmp/d/user/images/image2 /tmp/stick/VELA512_OS.img", Run()),
        ("sim/boardsim vpd /tmp/d 315=213", Run()),
        ("sim/boardsim boot /tmp/d --usb /tmp/stick", Run("Booting image 'VELA512_OS.img' from USB stick.",
                                                          "Demo application: image 2")),
        ("sim/boardsim status /tmp/d", Run("  314 booted image    3    the application image on the USB stick",
                                           "  = image2")),
        ("sim/boardsim boot /tmp/d --usb /tmp/stick", Boot(stick_question("n"))),
        ("ls /tmp/d/user/images/rejected && rm /tmp/d/user/images/rejected/*", Run()),
        ("sim/boardsim boot /tmp/d --usb /tmp/stick --usb-ready-after 4",
         Run("Demo application: image 2", check=dots_then_ready)),
        ("sim/boardsim boot /tmp/d --usb /tmp/stick --usb-never-ready",
         Run("USB mount timed out", "Demo application: image 1")),
        ("mv /tmp/stick/VELA512_OS.img /tmp/stick/VELA512_replace1_OS.img", Run()),
        ("sim/boardsim boot /tmp/d --usb /tmp/stick", Boot(replacement_yes)),
        ("sim/boardsim vpd /tmp/d 315=0", Run()),
    ],
    "serial-download": [
        ("build/fenix-image create -t kernel -V 3.1.0.7 -o /tmp/kernel.img vmlinux.bin", Run()),
        ("sim/boardsim new /tmp/b && sim/boardsim env /tmp/b diagnostics=rescue && sim/boardsim boot /tmp/b",
         Boot(serial_download, status=1, terminal=True)),
        ("sim/boardsim exec /tmp/b -- stty -F /dev/ttyS0 -a", During("speed 115200 baud")),
    ],
    "tftp-rescue": [
        ("sim/boardsim new /tmp/b", Run()),
        ("build/fenix-image create -t app -V 2.0.0.1 -o /tmp/b/tftp/app.img app.tar.gz", Run()),
        ("sim/boardsim env /tmp/b diagnostics=rescue", Run()),
        ("sim/boardsim boot /tmp/b --boots 2", Boot(tftp_rescue)),
        ("sim/boardsim exec /tmp/b -- ifconfig eth0", During("inet addr:10.200.0.9")),
    ],
    "exec": [
        ("sim/boardsim new /tmp/b", Run()),
        ("sim/boardsim exec /tmp/b -- build/flash-probe init read:kernel:0:16", Run("read 0 " + "ff" * 16)),
        ("sim/boardsim exec /tmp/b -- md5sum /dev/mtd-kernel", Run("/dev/mtd-kernel")),
        ("sim/boardsim exec /tmp/b -- sh -c 'ls -l /user/images'", Run()),
    ],
    "demo": [
        ("sim/boardsim demo /tmp/demo", Run("Demo application: image 1, version 1.0.0.1")),
        ("sim/boardsim vpd /tmp/demo 256=2 && sim/boardsim boot /tmp/demo",
         Run("Demo application: image 2, version 1.0.0.2")),
    ],
}


def test_every_recipe_of_the_readmes_is_in_the_table():
    assert sorted(readme_recipes()) == sorted(RECIPES)


@pytest.mark.parametrize("name", sorted(RECIPES))
def test_recipe_runs_as_written(name, tmp_path):
    lines = readme_recipes().get(name)
    assert lines is not None, "the READMEs have no recipe %s" % name
    assert [command(line) for line in lines] == [c for c, _ in RECIPES[name]], \
        "the recipe %s in the README differs from the table: update both together" % name
    if name == "powerpc" and not os.path.exists(PPC_PROGRAM):
        pytest.skip("no PowerPC build at %s (scripts/test.sh makes it)" % PPC_PROGRAM)
    desk = Desk(tmp_path)
    steps = list(zip(lines, (step for _, step in RECIPES[name])))
    i = 0
    while i < len(steps):
        line, step = steps[i]
        i += 1
        later = []
        while i < len(steps) and isinstance(steps[i][1], During):
            later.append(steps[i])
            i += 1
        assert not later or isinstance(step, Boot), "%s: a second terminal's line needs a boot before it" % line
        step(desk, line, Later(desk, later))
