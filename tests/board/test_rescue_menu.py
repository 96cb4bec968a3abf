"""The rescue menu on the simulated console, entered through the boot environment: its keys, the interrupt
key, the reboot, and the filesystem wipe before the diagnostics boot. (The menu reached from the boot path,
with no usable slot or after the compatibility question, is in test_boot.py and test_launch.py.)"""
import os

import pytest

from boot_support import NORMAL_END, app_archive, assert_in_order, put_app_slot, section
from rescue_support import CONFIRM, rescue_board, rescue_partition  # noqa: F401 (a fixture)
from waiting import wait_until_blocked

MENU = ("Please select one of the following options:\n"
        "\tT) Configure networking and tftp download an image\n"
        "\tX) Use xmodem 1K to serial download an image\n"
        "\tR) Reboot\n"
        "\tE) Exit\n")
PROMPT = "Option? : "


def to_prompt(con):
    """The console text up to the next menu prompt, with plain line ends."""
    return con.expect_exact(PROMPT).replace("\r\n", "\n")


def user_tree(board):
    """Every path under BOARD/user, relative to it."""
    found = []
    for d, dirs, files in os.walk(board.user):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(d, name), board.user))
    return sorted(found)


def test_rescue_flag_opens_the_menu_before_the_slots_and_e_goes_on_to_boot(rescue_board):
    with rescue_board.boot() as con:
        before = to_prompt(con)
        assert before.endswith("Entering Rescue Mode.\n" + MENU + "\n")
        assert "Booting image" not in before
        con.send("e")
        con.wait()
        text = con.transcript()
    assert_in_order(text, "Option? : e\n", "Booting image '1'\n", "APP slot1 running", NORMAL_END)
    assert text.count("Entering Rescue Mode.") == 1


def test_unknown_key_and_interrupt_key_ask_again_without_the_menu(rescue_board):
    with rescue_board.boot() as con:
        con.expect_exact(PROMPT)
        con.send("z")
        con.expect_exact('z\r\nunknown option "Z". Please try again\r\n\r\n' + PROMPT)
        # The interrupt key arrives as SIGINT: the read ends without a key, whose byte 0 is echoed. (Sent
        # once the program reads: before it, the console in line mode would echo ^C and the read go on.)
        wait_until_blocked(con, "read")
        con.interrupt()
        con.expect_exact("\x00\r\n\r\n" + PROMPT)
        con.send("E")
        con.wait()
        text = con.transcript()
    assert_in_order(text, "Option? : E\n", "APP slot1 running", NORMAL_END)
    assert text.count("Please select one of the following options:") == 1


def test_an_interrupt_inside_an_operation_does_not_answer_the_next_choice(rescue_board):
    with rescue_board.boot() as con:
        con.expect_exact(PROMPT)
        con.send("D")
        con.expect_exact(CONFIRM)
        # The interrupt key at the erase question: no key, so no wipe, and the diagnostics boot finds
        # nothing. The flag it raised is cleared when the operation comes back to the menu.
        wait_until_blocked(con, "read")
        con.interrupt()
        after = to_prompt(con)
        assert_in_order(after, "\nBooting diags image...\n", "Image not found... \n", MENU)
        con.send("e")
        con.expect_exact("e\r\n")
        assert con.expect_exact(["Booting image '1'", PROMPT]) == 0
        con.wait()
        text = con.transcript()
    assert_in_order(text, "APP slot1 running", NORMAL_END)
    assert "unmount filesystem" not in text
    assert os.path.exists(os.path.join(rescue_board.user, "images", "image1"))


def test_an_operation_returns_to_the_full_menu(rescue_board):
    with rescue_board.boot() as con:
        con.expect_exact(PROMPT)
        # V, the installed versions, is not listed but accepted, in either case.
        con.send("v")
        con.expect_exact("v\r\n")
        after = to_prompt(con)
        assert after.endswith(MENU + "\n")
        assert "Entering Rescue Mode." not in after
        con.send("e")
        con.wait()
        text = con.transcript()
    assert_in_order(text, "APP slot1 running", NORMAL_END)


def test_r_reboots_the_board_and_the_next_boot_comes_up(rescue_board):
    with rescue_board.boot("--boots", "2") as con:
        con.expect_exact(PROMPT)
        con.send("r")
        con.expect_exact("r\r\n")
        con.expect_exact("[boardsim] reboot requested")
        con.expect_exact("[boardsim] power on: boot 2 of 2")
        con.expect_exact("Entering Rescue Mode.")
        con.expect_exact(PROMPT)
        con.send("e")
        con.wait()
        text = con.transcript()
    assert_in_order(text, "[boardsim] boot 1 ended: exit status 0, reboot requested", "Option? : e\n",
                    "APP slot1 running", "[boardsim] boot 2 ended: exit status 0")
    assert text.count("APP slot1 running") == 1


# The wipe runs on y or Y only; either way the diagnostics image of the rescue partition boots next.
@pytest.mark.parametrize("key, wiped", [("y", True), ("Y", True), ("n", False), ("\r", False)])
def test_diagnostics_flag_wipes_the_filesystem_on_y_then_boots_diagnostics(board, tmp_path, key, wiped):
    board.env("diagnostics=diags")
    put_app_slot(board, tmp_path, 1, "slot1")
    board.put_user("images/rejected/0123456789abcdef0123456789abcdef", b"")
    board.put_user("config/keys", "secret\n")
    before = user_tree(board)
    rescue_partition(board, section(tmp_path, app_archive(None, diags="rescue-diags"), type_="diags"))

    with board.boot() as con:
        con.expect_exact(CONFIRM)
        con.send(key)
        con.wait()
        text = con.transcript()

    if wiped:
        assert_in_order(text, CONFIRM + "\n", "unmount filesystem\n",
                        "\nErasing filesystem for clean install\n", "Mounting...\n",
                        "creating default filesystem\n", "Booting diags image...\n")
        assert user_tree(board) == ["images"]
    else:
        assert_in_order(text, CONFIRM + "\n", "Booting diags image...\n")
        assert "unmount filesystem" not in text
        assert "Erasing filesystem" not in text
        assert user_tree(board) == before
    assert_in_order(text, "Booting diags image...\n", "Launching diagnostics image\n",
                    "install diags image\n", "APP rescue-diags running", NORMAL_END)
    assert board.vpd_get(314) == 4


def test_d_from_the_menu_with_an_erased_rescue_partition_comes_back_to_the_menu(rescue_board):
    with rescue_board.boot() as con:
        con.expect_exact(PROMPT)
        # D is not listed but accepted.
        con.send("d")
        con.expect_exact(CONFIRM)
        con.send("n")
        after = to_prompt(con)
        assert_in_order(after, "Booting diags image...\n", "Image not found... \n", MENU)
        assert "Entering Rescue Mode." not in after
        con.send("e")
        con.wait()
        text = con.transcript()
    assert_in_order(text, "Option? : e\n", "Booting image '1'\n", "APP slot1 running", NORMAL_END)
    assert os.path.exists(os.path.join(rescue_board.user, "images", "image1"))
