"""`boardsim status` against the board program's own view: what it boots, installs, records and lists, and
which modes the boot environment switches on; the fresh board's /user against the rescue menu's wipe; and
the marker lines every log gets at each power-on."""
import json
import os
import re
import zlib

import pexpect
import pytest

from boot_support import app_archive, assert_in_order, put_app_slot
from fenixsim import boardsim, board_script
from install_support import CHOOSER_PROMPT, MENU_PROMPT, SLOT_QUESTION, image, payload, stick
from mgmt_support import DHCP_QUESTION, GW_PROMPT, IP_PROMPT, MASK_PROMPT
from rescue_support import CONFIRM
from usb_support import OS_IMAGE, STICK_BOOT, md5, usb_on

VERSIONS = re.compile(r"Installed images versions: \r?\n"
                      r"\tBoot image  : (\S+)\r?\n\tRFS image   : (\S+)\r?\n\tKernel image: (\S+)\r?\n"
                      r"\tDFT image   : (\S+)\r?\n\tOS image 1  : (\S+)\r?\n\tOS image 2  : (\S+)\r?\n")


def status(board):
    return json.loads(boardsim("status", "--json", board.path).stdout)


def test_status_after_a_rescue_install_is_what_the_board_lists_boots_and_records(board, tmp_path):
    board.env("bootargs=console=ttyS0 memchk=on", "diagnostics=rescue")
    board.put_user("images/image1", image(tmp_path, app_archive("old"), "app", "1.0.0.0"))
    board.vpd_set(256, 1)
    bundle = (image(tmp_path, payload(4000, 1), "uboot", "2.0.1.0", boot_header=True) +
              image(tmp_path, payload(3000, 2), "rfs", "2.0.2.0") +
              image(tmp_path, payload(70000, 3), "kernel", "2.0.3.0", hdr_len=64) +
              image(tmp_path, payload(2000, 4), "dft", "2.0.4.0") +
              image(tmp_path, payload(5000, 5), "diags", "2.0.5.0") +
              image(tmp_path, app_archive("installed"), "app", "2.0.6.0"))
    usb = stick(tmp_path, {"bundle.img": bundle})
    with board.boot("--usb", usb) as con:
        con.expect_exact(MENU_PROMPT)
        con.send("U")
        con.expect_exact(CHOOSER_PROMPT)
        con.sendline("1")
        con.expect_exact(SLOT_QUESTION)
        con.sendline("2")
        con.expect_exact(MENU_PROMPT)
        # While the board waits at its menu: a boot of this boardsim holds it, with the stick plugged in.
        running = status(board)["running"]
        con.send("V")
        con.expect(VERSIONS)
        listed = con.child.match.groups()
        con.expect_exact(MENU_PROMPT)
        con.send("E")
        con.expect_exact("APP installed running")
        assert con.wait() == 0
    text = con.transcript()
    assert running["running"] and running["verb"] == "boot" and running["pid"] == con.pid
    assert running["stick"] == usb and running["power_on"].startswith("boot 1 of 1 at ")

    got = status(board)
    assert not got["running"]["running"] and got["stick"] is None
    # The versions the board listed are the ones status shows for each partition and slot.
    flash, slots = got["flash"], got["slots"]
    assert listed == (flash["uboot"]["shows"], flash["rfs"]["shows"], flash["kernel"]["shows"],
                      flash["devicetree"]["shows"], slots[0]["shows"], slots[1]["shows"])
    assert listed == ("2.0.1.0", "2.0.2.0", "2.0.3.0", "2.0.4.0", "1.0.0.0", "2.0.6.0")
    for part, type_ in (("rfs", "rfs"), ("kernel", "kernel"), ("devicetree", "dft"), ("rescue", "diags")):
        assert [(s["type"], s["status"]) for s in flash[part]["sections"]] == [(type_, "good")], part
        assert flash[part]["erased_from"] == flash[part]["sections"][0]["size"], part
    # The slot it booted, the selection the installer made and the record of the launch.
    assert "Booting image '2'\n" in text
    assert (slots[1]["boots"]["type"], slots[1]["boots"]["version"], slots[1]["boots"]["status"]) == \
        ("app", "2.0.6.0", "good")
    eeprom = got["eeprom"]
    assert (eeprom["selected_image"]["value"], eeprom["selected_image"]["boots_slot"]) == (2, 2)
    assert (eeprom["booted_image"]["value"], eeprom["booted_image"]["meaning"]) == (2, "slot 2")
    assert not eeprom["usb_boot"]["enabled"] and "No boot image found on USB" not in text
    # The modes: the rescue menu came first, the memory checker was preloaded, nothing else.
    flags = {f: d["value"] for f, d in got["environment"]["flags"].items()}
    assert flags == {"gdb_enable": 0, "gdbserver_enable": 0, "gdbport": 1234, "shell_enable": 0,
                     "memchk_enable": 1, "rescue_enable": 1, "standalone_diags": 0}
    assert_in_order(text, "Entering Rescue Mode.", "Booting image '2'", "LD_PRELOAD=[libduma.so.0.0.0]")
    assert got["environment"]["flags"]["memchk_enable"]["inside_entry"]
    assert got["rejected"] == {"exists": False, "entries": []}


def test_status_after_a_stick_boot_under_gdbserver_shows_the_board_s_record_and_list(board, tmp_path):
    board.env("gdbserver=on", "gdbport=4321")
    put_app_slot(board, tmp_path, 1)
    usb_on(board)
    stick_image = image(tmp_path, app_archive("stick"), "app", "3.0.0.3")
    usb = stick(tmp_path, {OS_IMAGE: stick_image})
    with board.boot("--usb", usb) as con:
        con.expect_exact(STICK_BOOT.replace("\n", "\r\n"))
        con.expect_exact("gdbserver (boardsim stand-in): :4321 /tmp/home/bin/mp.elf.strip")
        assert con.wait() == 3  # the board resets when gdbserver ends; no boots left
    got = status(board)
    assert (got["eeprom"]["booted_image"]["value"], got["eeprom"]["usb_boot"]["enabled"]) == (3, True)
    assert got["rejected"]["entries"] == [{"name": md5(stick_image), "digest": True, "matches": []}]
    flags = got["environment"]["flags"]
    assert (flags["gdbserver_enable"]["value"], flags["gdb_enable"]["value"], flags["gdbport"]["value"]) == \
        (1, 1, 4321)
    # The next power-on asks about the listed image: the board's own view of its list.
    with board.boot("--usb", usb) as con:
        con.expect_exact("USB image is in rejected list.")
        con.power_off()
        con.wait()


# --- the boot environment: status's flags against the modes the board enters ----------------------------

def partition(*entries, tail=b""):
    """A saved environment with entries, and tail written after the environment's end (at byte 200)."""
    body = bytearray(b"".join(e.encode() + b"\0" for e in entries).ljust(256 * 1024 - 4, b"\0"))
    body[196:196 + len(tail)] = tail
    return zlib.crc32(bytes(body)).to_bytes(4, "big") + bytes(body)


ENVIRONMENTS = [
    ("rescue", ["bootdelay=3", "diagnostics=rescue"]),
    ("diags", ["diagnostics=diags"]),
    ("other-diagnostics", ["diagnostics=other"]),
    ("shell-inside", ["bootargs=console=ttyS0,9600 shell=on root=/dev/mtdblock4", "shell=off"]),
    ("memchk-one", ["memchk=one"]),
    ("memchk-upper", ["memchk=ON", "myshell=only"]),
    ("gdb-alone", ["gdb=on"]),
    ("gdbserver-gdb-off", ["gdbserver=on", "gdb=off", "gdbport=80", "memchk=on"]),
    ("gdbport-next-entry", ["gdbserver=on", "gdbport=", "5555=x"]),
    ("gdbport-none", ["gdbserver=on", "gdbport=", "bootdelay=3"]),
    ("after-the-end", partition("bootdelay=3", tail=b"shell=on\0")),
    ("bad-checksum", b"\0\0\0\0" + partition("diagnostics=rescue")[4:]),
    ("erased", []),
]


def board_view(board, *boot_args):
    """The flags as the boot shows them, with slot 1's application booted; every question answered so that
    the boot goes on (E, n, q, exit)."""
    seen = {"rescue_enable": 0, "standalone_diags": 0, "shell_enable": 0, "memchk_enable": 0,
            "gdb_enable": 0, "gdbserver_enable": 0}
    patterns = {
        "rescue": re.escape("Entering Rescue Mode."), "diags": re.escape(CONFIRM),
        "dhcp": re.escape(DHCP_QUESTION), "address": "|".join(map(re.escape, (IP_PROMPT, MASK_PROMPT, GW_PROMPT))),
        "shell": "Dropping into shell", "no gdb": re.escape("GDB mode selected but GDB not available"),
        "server": r"gdbserver \(boardsim stand-in\): :(-?\d+) \S+( with LD_PRELOAD=\S+)?\r\n",
        "app": r"APP env FOO=\[.*?\] BAZ=\[.*?\] LD_PRELOAD=\[(.*?)\]", "end": pexpect.EOF}
    with board.boot(*boot_args) as con:
        while True:
            what = list(patterns)[con.expect(list(patterns.values()))]
            match = con.child.match
            if what == "rescue":
                seen["rescue_enable"] = 1
                con.expect_exact(MENU_PROMPT)
                con.send("E")
            elif what == "diags":
                seen["standalone_diags"] = 1
                con.send("n")
            elif what == "dhcp":
                seen["gdbserver_enable"] = 1
                con.sendline("n")
            elif what == "address":
                con.sendline("q")
            elif what == "shell":
                seen["shell_enable"] = 1
                con.sendline("exit")
            elif what == "no gdb":
                seen["gdb_enable"] = 1
            elif what == "server":
                seen.update(gdbserver_enable=1, gdb_enable=1, gdbport=int(match.group(1)),
                            memchk_enable=int(bool(match.group(2)) and "libduma" in match.group(2)))
            elif what == "app":
                seen["memchk_enable"] = int("libduma" in match.group(1))
            else:
                break
        con.wait()
    return seen


@pytest.mark.parametrize("name, environment", ENVIRONMENTS, ids=[n for n, _ in ENVIRONMENTS])
def test_the_flags_status_shows_are_the_modes_the_board_enters(board, tmp_path, name, environment):
    if isinstance(environment, bytes):
        with open(board.file("flash", "ubootenv.bin"), "wb") as f:
            f.write(environment)
    else:
        board.env(*environment)
    put_app_slot(board, tmp_path, 1)
    shown = {f: d["value"] for f, d in status(board)["environment"]["flags"].items()}
    seen = board_view(board)
    port = seen.pop("gdbport", None)
    assert seen == {f: v for f, v in shown.items() if f != "gdbport"}
    if shown["gdbserver_enable"]:
        assert port == shown["gdbport"]


def test_a_flash_the_board_cannot_use_keeps_every_flag_at_its_default_in_both_views(make_board, tmp_path):
    board = make_board("odd", "--erase-size", "3000")
    board.env("diagnostics=rescue", "shell=on")
    put_app_slot(board, tmp_path, 1)
    shown = {f: d["value"] for f, d in status(board)["environment"]["flags"].items()}
    assert set(shown.values()) == {0, 1234}
    assert board_view(board) == {f: v for f, v in shown.items() if f != "gdbport"}


# --- a fresh board and the wipe ----------------------------------------------------------------------------

def tree(top):
    """Every path under top with its type and mode, as sorted (path, mode) pairs."""
    found = []
    for d, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(d, name)
            found.append((os.path.relpath(path, top), oct(os.lstat(path).st_mode)))
    return sorted(found)


def test_a_fresh_board_s_user_is_what_the_rescue_menu_s_wipe_leaves(make_board, tmp_path):
    fresh = make_board("fresh")
    used = make_board("used")
    put_app_slot(used, tmp_path, 1)
    used.put_user("images/rejected/" + "0" * 32, b"")
    used.put_user("config/keys", b"secret")
    used.env("diagnostics=rescue")
    with used.boot() as con:
        con.expect_exact(MENU_PROMPT)
        con.send("D")
        con.expect_exact(CONFIRM)
        con.send("y")
        con.expect_exact("Booting diags image...")
        con.expect_exact(MENU_PROMPT)  # no diagnostics image: back at the menu
        con.power_off()
        con.wait()
    assert tree(used.user) == tree(fresh.user) == [("images", oct(0o40755))]


# --- the marker of each power-on in the logs -------------------------------------------------------------

MARKER = re.compile(r"\[boardsim\] boot (\d) of 2 at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4}\Z")


@pytest.mark.needs("flash_log")
def test_every_log_marks_where_each_boot_starts(board, tmp_path):
    prog = board_script(tmp_path, "/bin/mount -o sync -t jffs2 /dev/mtd-user /user\n"
                                  "md5sum /dev/mtd-uboot >/dev/null\n/bin/sh -c 'echo ran'\n"
                                  "echo init says hello >&2\n[ -e /user/again ] && exit 0\n"
                                  "touch /user/again\nreboot\n")
    with board.boot("--program", prog, "--boots", "2") as con:
        assert con.wait() == 0
    for name in ("flash", "commands", "boot", "devices", "lab", "i2c"):
        lines = board.log(name, markers=True)
        marks = [i for i, line in enumerate(lines) if line.startswith("[boardsim] ")]
        assert [MARKER.match(lines[i]).group(1) for i in marks] == ["1", "2"], (name, lines)
        assert marks[0] == 0, (name, lines)
        if name in ("flash", "commands"):
            # Each boot's own lines stand after its marker: one read of uboot and one command line each.
            first, second = lines[marks[0] + 1:marks[1]], lines[marks[1] + 1:]
            key = "uboot read 0 " if name == "flash" else 'sh -c "echo ran"'
            assert [l.startswith(key) for l in first].count(True) == 1, first
            assert [l.startswith(key) for l in second].count(True) == 1, second
    # Readers of the logs see the requests only.
    assert not [line for line in board.log("flash") if line.startswith("[boardsim]")]
    assert board.commands() == [["sh", "-c", "echo ran"]] * 2


@pytest.mark.needs("flash_log")
def test_an_exec_marks_its_power_on_and_one_that_enters_a_boot_does_not(board, tmp_path):
    rc, out, err = board.exec("md5sum", "/dev/mtd-kernel")
    assert rc == 0, err
    lines = board.log("flash", markers=True)
    assert re.fullmatch(r"\[boardsim\] exec at .+: md5sum /dev/mtd-kernel", lines[0]), lines
    assert lines[1:] and all(not l.startswith("[boardsim]") for l in lines[1:])
    prog = board_script(tmp_path, "echo up\nread x\n")
    with board.boot("--program", prog) as con:
        con.expect_exact("up\r\n")
        entered = board.exec("md5sum", "/dev/mtd-uboot")
        con.sendline("")
        assert con.wait() == 0
    assert entered[0] == 0, entered
    marks = [l for l in board.log("flash", markers=True) if l.startswith("[boardsim]")]
    assert len(marks) == 1 and marks[0].startswith("[boardsim] boot 1 of 1 at ")
