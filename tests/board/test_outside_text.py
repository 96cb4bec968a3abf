"""Text from outside the board never reaches a shell: TFTP file names, MAC address answers and the names of
the files on a USB stick, each holding the characters a shell gives a meaning to. The board's record of what
it ran (BOARD/run/commands.log) shows where each went: a TFTP name only as one argument of tftp, started
without a shell; a MAC address only as the text rebuilt from its numbers; a stick's file name nowhere."""
import hashlib
import re
import shlex

import pytest

from boot_support import NORMAL_END, assert_in_order, boot_through, put_app_slot
from fenixsim import board_script
from install_support import CHOOSER_PROMPT, MENU_PROMPT, image, listed, payload, slot_file, stick
from mgmt_support import BRING_UP_TIMEOUT, LAB, NAME_PROMPT, answer, interface, start_tftp
from usb_support import BOOT_BUNDLE, OS_IMAGE, REPLACE1, REPLACE2, STICK_BOOT, app_image, md5, rejected, usb_on

# Every character a shell gives a meaning to, spaces and a leading dash; no line end, no slash (a file name
# holds none). Several would make a shell reboot the board, which the boot would show.
NAMES = [
    "a;reboot;b.img",
    "a && reboot & b.img",
    "a | reboot |b.img",
    "$(reboot).img",
    "`reboot`.img",
    "it's 'quoted'.img",
    'say "x" \\ y.img',
    "<in >out 2>&1.img",
    "*?[ab]{c,d}.img",
    "~root #not !x.img",
    "-rf --help.img",
    "  two  spaces .img",
]

# What a FAT file name cannot hold: the e500 machine's stick is a FAT filesystem.
FAT_UNFIT = '"*:<>?\\|'

# What the board program runs at every power-on, before any dialogue.
START_COMMANDS = [["sh", "-c", "/bin/mount -o sync -t jffs2 /dev/mtd-user /user"],
                  ["sh", "-c", "/usr/bin/find /user > /dev/null"]]


def mentions(commands, names):
    """The commands whose arguments hold one of the names."""
    return [c for c in commands if any(n in arg for n in names for arg in c[2:])]


def rescue_boot(board, *args):
    board.env("diagnostics=rescue")
    return board.boot(*args)


# TFTP: each name is fetched from the lab's tftpd-hpa by <build>/tftp-fetch, one run after another in one
# boot (eth0 brought up at once, without the rescue dialogue's bring-up), and the script shows the digest
# of what each run left in /tmp/image. The file is no bundle: the installer refuses it, which is all right.
def test_tftp_names_reach_the_client_as_one_argument_and_no_shell(board, tmp_path):
    contents = {name: ("content of %s\n" % name).encode() for name in NAMES}
    for name, data in contents.items():
        board.put_tftp(name, data)
    with open(board.program("tftp-fetch"), "rb") as f:
        board.put_user("tftp-fetch", f.read(), 0o755)
    body = "/bin/mount -o sync -t jffs2 /dev/mtd-user /user\n"
    for name in NAMES:
        body += "/user/tftp-fetch %s %s\nmd5sum /tmp/image\n" % (LAB, shlex.quote(name))
    with board.boot("--program", board_script(tmp_path, body), timeout=120) as con:
        status = con.wait()
        text = con.transcript()
    assert status == 0, text
    assert "reboot requested" not in text and "timed out" not in text
    for name in NAMES:
        assert "Installing image %s from TFTP server %s\n" % (name, LAB) in text
    assert re.findall(r"^([0-9a-f]{32})  /tmp/image$", text, re.M) == [
        hashlib.md5(contents[n]).hexdigest() for n in NAMES], text
    commands = board.commands()
    assert [c for c in commands if c[0] == "exec"] == [
        ["exec", "tftp", "-g", "-r", name, "-l", "/tmp/image", LAB] for name in NAMES]
    # tftp-fetch's own set-up is the only command line.
    assert [c for c in commands if c[0] == "sh"] == [["sh", "-c", "ifconfig eth0 10.200.0.9 up"]] * len(NAMES)


# Typed at the rescue dialogue's question, the name goes through the line editor first: the characters the
# odd name of the TFTP rescue scenarios lacks, fetched after the real bring-up of eth0 and installed.
TYPED_NAME = "`x` a|b&c <d> \\e *?[f]{g} ~#!.img"


def test_a_typed_tftp_name_is_fetched_unchanged(board, tmp_path):
    dft = image(tmp_path, payload(900, 7), "dft", "1.0.0.7")
    board.put_tftp(TYPED_NAME, dft)
    with rescue_boot(board) as con:
        start_tftp(con)
        answer(con, NAME_PROMPT, TYPED_NAME)
        con.expect_exact("Installing image %s from TFTP server %s\r\n" % (TYPED_NAME, LAB),
                         timeout=BRING_UP_TIMEOUT)
        con.expect_exact("File processed")
        con.expect_exact(MENU_PROMPT)
        text = con.transcript()
    assert NAME_PROMPT + TYPED_NAME + "\n" in text
    assert board.flash("devicetree")[:len(dft)] == dft
    commands = board.commands()
    assert [c for c in commands if c[0] == "exec"] == [["exec", "tftp", "-g", "-r", TYPED_NAME, "-l", "/tmp/image",
                                                        LAB]]
    assert [c[2] for c in commands if c[0] == "sh"] == [START_COMMANDS[0][2], START_COMMANDS[1][2],
                                                         "ifconfig eth0 10.200.0.9\n"]


MAC_PROMPT = "MAC address (format nn:nn:nn:nn:nn:nn): "
INVALID_MAC = "Invalid MAC address. Try again please"

# An answer and the address the interface command receives, rebuilt from the six numbers the answer starts
# with; what follows them is never used. Answers fit the 17-character line; each first number is even, as
# an odd one makes a multicast address, which eth0 refuses.
MAC_ANSWERS = [
    ("a:b:c:d:e:f;halt", "0a:0b:0c:0d:0e:0f"),
    ("2:2:3:4:5:6&&halt", "02:02:03:04:05:06"),
    ("4:2:3:4:5:7|halt", "04:02:03:04:05:07"),
    ("6:2:3:4:5:8`halt`", "06:02:03:04:05:08"),
    ("8:2:3:4:5:9$(ls)", "08:02:03:04:05:09"),
    ("c:2:3:4:5:6'x'\"y\"", "0c:02:03:04:05:06"),
    ("e:2:3:4:5:6\\ <x>", "0e:02:03:04:05:06"),
    ("10:2:3:4:5:6?[]{}", "10:02:03:04:05:06"),
    ("12:2:3:4:5:6~#!*", "12:02:03:04:05:06"),
    (" 14:2:3:4:5:6 ; x", "14:02:03:04:05:06"),
    ("-0:2:3:4:5:6", "00:02:03:04:05:06"),
    # A sign is part of a number: -1 is the largest one, which keeps all its digits. The text is still
    # hexadecimal digits and colons only; the interface command refuses it and eth0 keeps its address.
    ("-1:2:3:4:5:6", "ffffffff:02:03:04:05:06"),
]
# Answers without six numbers in front: asked again, nothing run.
MAC_REFUSED = ["$(reboot)", "`reboot`", ";reboot", "1:2:3:4:5;reboot", "1:2:3:4:5:$(x)", "-"]


def test_mac_answers_reach_the_interface_only_as_the_rebuilt_address(board):
    shown = []
    with rescue_boot(board) as con:
        con.expect_exact(MENU_PROMPT)
        con.send("M")
        for refused in MAC_REFUSED:
            con.expect_exact(MAC_PROMPT)
            con.sendline(refused)
            con.expect_exact(INVALID_MAC)
        con.expect_exact(MAC_PROMPT)
        con.sendline("q")
        for typed, _ in MAC_ANSWERS:
            con.expect_exact(MENU_PROMPT)
            con.send("M")
            con.expect_exact(MAC_PROMPT)
            con.sendline(typed)
            con.expect_exact(MENU_PROMPT)
            con.send("\0")  # the menu asks again at once: the next expect finds its prompt
            shown.append(interface(board)[2])
        text = con.transcript()
    assert "reboot requested" not in text
    commands = board.commands()
    assert commands[:2] == START_COMMANDS
    assert commands[2:] == [["sh", "-c", "ifconfig eth0 hw ether %s\n" % mac] for _, mac in MAC_ANSWERS]
    # busybox ifconfig shows what eth0 took: each address in turn, and the refused one changes nothing.
    assert shown == [mac.upper() for _, mac in MAC_ANSWERS[:-1]] + [MAC_ANSWERS[-2][1].upper()]


# The rescue menu's chooser (U) lists every file on the stick and installs the one chosen; its name goes to
# the installer as a path, so no command at all is run for it.
def test_stick_file_names_in_the_chooser_are_installed_and_reach_no_shell(board, tmp_path):
    names = [n for n in NAMES if board.machine != "e500" or not set(n) & set(FAT_UNFIT)]
    sections = {name: image(tmp_path, payload(700 + i, i), "dft", "1.0.0.%d" % i) for i, name in enumerate(names)}
    usb = stick(tmp_path, sections)
    order = listed(usb)
    assert sorted(order) == sorted(names)
    with rescue_boot(board, "--usb", usb) as con:
        for number, name in enumerate(order, 1):
            con.expect_exact(MENU_PROMPT)
            con.send("U")
            con.expect_exact("\t%d: %s\r\n" % (number, name))
            con.expect_exact(CHOOSER_PROMPT)
            con.sendline(str(number))
            con.expect_exact("Installing %s\r\n" % name)
            con.expect_exact("File processed")
            con.expect_exact(MENU_PROMPT)
            con.send("\0")
            # The flash writer keeps the rest of the erase block: an earlier, longer section's tail stays.
            assert board.flash("devicetree")[:len(sections[name])] == sections[name], name
        text = con.transcript()
    assert "reboot requested" not in text
    assert board.commands() == START_COMMANDS


# The USB boot stages look only at their fixed names. Here each fixed name is a link to a file with an odd
# name, next to other odd names: only the fixed path is handed to the shell (for its digest), never the
# name of the file it leads to, nor any other name on the stick.
STICK_LAYOUTS = {
    "stick-image": {OS_IMAGE: NAMES[3]},
    "replacements-and-bundle": {BOOT_BUNDLE: NAMES[0], REPLACE2: NAMES[4], REPLACE1: NAMES[6]},
}


@pytest.mark.needs("desk_only", reason="symbolic links on the stick, which the e500 machine's FAT stick cannot hold")
@pytest.mark.parametrize("links", STICK_LAYOUTS.values(), ids=STICK_LAYOUTS.keys())
def test_usb_boot_stages_hand_the_shell_only_their_fixed_names(board, tmp_path, links):
    usb_on(board)
    put_app_slot(board, tmp_path, 1, "slot1")
    put_app_slot(board, tmp_path, 2, "slot2")
    files = {name: b"not an image: " + name.encode() for name in NAMES}
    files[NAMES[3]] = app_image(tmp_path, "stick")
    files[NAMES[4]] = app_image(tmp_path, "new2", "2.0.0.2")
    files[NAMES[6]] = app_image(tmp_path, "new1", "2.0.0.1")
    usb = stick(tmp_path, files)
    for fixed, target in links.items():
        (tmp_path / "usb" / fixed).symlink_to(target)
    text, status = boot_through(board, "--usb", str(usb))
    commands = board.commands()
    assert mentions(commands, NAMES) == [], commands
    digests = [c[2] for c in commands if "/mnt/usb" in c[2]]
    if OS_IMAGE in links:
        assert_in_order(text, STICK_BOOT, "APP stick running", NORMAL_END)
        # Looked up in the list, then added to it.
        assert digests == ["/bin/busybox md5sum /mnt/usb/VELA512_OS.img > /tmp/img_md5string"] * 2
        assert rejected(board) == [md5(files[NAMES[3]])]
    else:
        assert_in_order(text, "Boot image found on USB.\n", "Image2 has been successfully replaced\n",
                        "Image1 has been successfully replaced\n", "Booting image '1'\n", "APP new1 running")
        assert digests == ["/bin/busybox md5sum /mnt/usb/%s > /tmp/img_md5string" % n for n in (REPLACE2, REPLACE1)]
        assert slot_file(board, 1) == files[NAMES[6]] and slot_file(board, 2) == files[NAMES[4]]
    assert status == 0
