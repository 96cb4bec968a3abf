"""The USB rescue file chooser (menu key U) on the console: the list, the answers, and the installer it hands
the chosen file to, up to the next boot of what was installed."""
import hashlib
import os

import pytest

from boot_support import assert_in_order
from install_support import (CHOOSER_PROMPT, EXTRACTING, MENU_HEAD, MENU_PROMPT, NOTHING_FOUND,
                             SLOT_QUESTION, app_archive, erased, flash_ops, holds, image, listed, payload,
                             probe, running_slot_digest, slot_file, stick)
from waiting import wait_until_blocked


def rescue_boot(board, usb, *args):
    """A boot into the rescue menu with the stick plugged in."""
    board.env("diagnostics=rescue")
    return board.boot("--usb", usb, *args)


def open_chooser(con, program="fenixboot"):
    """U at the menu; the list the chooser printed before its prompt. Returns once the chooser (in the board
    program called program) reads its answer: a key typed before that would be echoed by the console's line
    mode as well as by the chooser."""
    con.expect_exact(MENU_PROMPT)
    con.send("U")
    listed = con.expect_exact(CHOOSER_PROMPT).replace("\r\n", "\n").split("U\n", 1)[1]
    wait_until_blocked(con, "read", name=program)
    return listed


def program_cwd(board):
    """The board program's working directory, seen from a shell in the running board."""
    status, out, err = board.sh('for p in /proc/[0-9]*; do [ "$(cat $p/comm)" = fenixboot ] && ls -l $p/cwd; '
                                'done; true')
    assert status == 0, err
    return out.strip().rsplit(" -> ", 1)[1]


def test_bundle_from_the_stick_installs_and_boots_next_time(board, tmp_path):
    kernel = image(tmp_path, payload(200000, 4), "kernel", "2.1.0.0")
    app = image(tmp_path, app_archive("usb installed"), "app", "2.1.0.1")
    usb = stick(tmp_path, {"bundle.img": kernel + app})
    board.put_user("images/image1", image(tmp_path, app_archive("old"), "app", "1.0.0.0"))
    board.vpd_set(256, 1)

    with rescue_boot(board, usb, "--boots", "2") as con:
        assert open_chooser(con) == "\t1: bundle.img\n"
        con.sendline("1")
        con.expect_exact(SLOT_QUESTION)
        con.sendline("2")
        con.expect_exact(MENU_PROMPT)
        assert holds(board, "kernel", kernel)
        assert running_slot_digest(board, 2) == hashlib.md5(app).hexdigest()
        assert board.vpd_get(256) == 2
        assert program_cwd(board) == "/tmp"
        con.send("R")
        con.expect_exact("[boardsim] power on: boot 2 of 2")
        con.expect_exact(MENU_PROMPT)
        con.send("E")
        con.expect_exact("APP usb installed running")
        con.wait()
    assert_in_order(con.transcript(), "Installing bundle.img\n", EXTRACTING, "Installing Kernel:      ",
                    "\b\b\b\b100%\n", "Installing Application: " + SLOT_QUESTION + "2\n",
                    "Installing image as image2:     ", "\b\b\b\b100%\n", "\nImage2 updated succeeded\n",
                    "File processed\n", MENU_HEAD, "R\n", "[boardsim] boot 1 ended",
                    "APP usb installed running")
    assert "APP old running" not in con.transcript()

    # The same bundle again as the USB boot's replacement for slot 2 would install it: nothing is new.
    status, out, err = probe(board, kernel + app, same=1, slot=2)
    assert status == 0, err
    assert out == (EXTRACTING +
                   "Installing Kernel: Image has same version as existing image. Skipping update...\n"
                   "Installing Application: Installing image as image2: "
                   "Image2 has same version as existing image. Skipping update...\n" + NOTHING_FOUND + "result 0\n")
    assert not any(op[1] in ("write", "erase") for op in flash_ops(board))


@pytest.mark.needs("desk_only", reason="a symbolic link on the stick, which the e500 machine's FAT stick cannot hold")
def test_list_leaves_out_directories_and_numbers_what_it_shows(board, tmp_path):
    sections = {"a.img": ("devicetree", image(tmp_path, payload(3000, 1), "dft", "1.0.0.1")),
                "b.img": ("kernel", image(tmp_path, payload(3000, 2), "kernel", "1.0.0.2"))}
    usb = stick(tmp_path, {name: data for name, (_, data) in sections.items()})
    os.mkdir(os.path.join(usb, "sub"))
    (tmp_path / "usb" / "sub" / "inner.img").write_bytes(b"not listed")
    os.symlink("sub", os.path.join(usb, "link"))
    names = listed(usb)
    assert sorted(names) == ["a.img", "b.img", "link"]

    with rescue_boot(board, usb) as con:
        shown = open_chooser(con)
        con.sendline("%dx" % (names.index("b.img") + 1))
        con.expect_exact("File processed")
        con.expect_exact(MENU_PROMPT)
    assert shown == "".join("\t%d: %s\n" % (i + 1, n) for i, n in enumerate(names))
    assert "Installing b.img\n" in con.transcript()
    assert holds(board, "kernel", sections["b.img"][1])
    assert erased(board, "devicetree")


@pytest.mark.parametrize("answer", ["q", "Q", "quit", "0", "-1", "3", "99999999999"])
def test_answers_that_leave_at_once(board, tmp_path, answer):
    usb = stick(tmp_path, {"a.img": image(tmp_path, payload(3000, 1), "dft", "1.0.0.1"),
                           "b.img": image(tmp_path, payload(3000, 2), "kernel", "1.0.0.2")})
    with rescue_boot(board, usb) as con:
        open_chooser(con)
        con.sendline(answer)
        after = con.expect_exact(MENU_PROMPT).replace("\r\n", "\n")
        assert program_cwd(board) == "/tmp"
    assert after.startswith(answer + "\n" + MENU_HEAD), after
    assert erased(board, "devicetree") and erased(board, "kernel")


def test_invalid_answer_asks_again_without_the_list(board, tmp_path):
    dft = image(tmp_path, payload(3000, 1), "dft", "1.0.0.1")
    usb = stick(tmp_path, {"only.img": dft})
    with rescue_boot(board, usb) as con:
        open_chooser(con)
        con.sendline("abc")
        con.expect_exact("Invalid file number abc. Try again pleas")
        con.sendline("")
        con.expect_exact("Invalid file number . Try again pleas")
        con.sendline("+1")
        con.expect_exact("File processed")
        con.expect_exact(MENU_PROMPT)
    text = con.transcript()
    assert text.count("\t1: only.img\n") == 1 and text.count(CHOOSER_PROMPT) == 1
    assert_in_order(text, CHOOSER_PROMPT + "abc\n", "Invalid file number abc. Try again pleas\n",
                    "\nInvalid file number . Try again pleas\n", "+1\nInstalling only.img\n", EXTRACTING,
                    "Installing Device Tree: ")
    assert holds(board, "devicetree", dft)


@pytest.mark.needs("desk_only", reason="a name with \", |, > and *, which the e500 machine's FAT stick cannot hold")
def test_file_name_with_shell_metacharacters_installs(board, tmp_path):
    name = "x; touch owned $(touch owned2) `touch owned3` 'q' \"d\" & | > *.img"
    dft = image(tmp_path, payload(3000, 5), "dft", "1.0.0.5")
    usb = stick(tmp_path, {name: dft})
    with rescue_boot(board, usb) as con:
        assert open_chooser(con) == "\t1: %s\n" % name
        con.sendline("1")
        con.expect_exact("File processed")
        con.expect_exact(MENU_PROMPT)
    assert "Installing %s\n" % name in con.transcript()
    assert holds(board, "devicetree", dft)
    assert os.listdir(usb) == [name]


def test_empty_answer_at_the_slot_question_boots_the_chosen_image(board, tmp_path):
    usb = stick(tmp_path, {"boot-me.img": image(tmp_path, app_archive("usb direct", diags="usb diags"), "app",
                                                 "3.0.0.1")})
    with rescue_boot(board, usb) as con:
        open_chooser(con)
        con.sendline("1")
        con.expect_exact(SLOT_QUESTION)
        con.sendline("")
        con.expect_exact("APP usb direct running")
        con.wait()
    assert_in_order(con.transcript(), SLOT_QUESTION + "\nBooting downloaded image\n", "Image ready to boot...\n",
                    "APP usb direct running")
    assert "usb diags running" not in con.transcript()
    assert slot_file(board, 1) is None and slot_file(board, 2) is None


def test_archive_that_cannot_be_created_reports_the_error_and_returns_to_the_menu(board, tmp_path):
    # The board program with a directory standing where the application archive goes.
    usb = stick(tmp_path, {"boot-me.img": image(tmp_path, app_archive("never booted"), "app", "3.0.0.2")})
    with rescue_boot(board, usb, "--program", board.program("boot-archive-blocked")) as con:
        open_chooser(con, "boot-archive-blocked")
        con.sendline("1")
        con.expect_exact(SLOT_QUESTION)
        con.sendline("")
        con.expect_exact(MENU_PROMPT)
    EISDIR = 21
    assert_in_order(con.transcript(),
                    SLOT_QUESTION + "\nBooting downloaded image\nImage unpack failed (err %d)\n" % EISDIR, MENU_HEAD)
    assert "Image ready to boot" not in con.transcript() and "never booted" not in con.transcript()
