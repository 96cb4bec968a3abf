"""The rescue menu on the simulated console: entered from the boot environment or from the boot path when
nothing can be booted, its keys, the interrupt key, the reboot, and the filesystem wipe before the
diagnostics boot."""
import os

import pytest

from boot_support import NORMAL_END, RESET_END, Board, app_archive, assert_in_order, section

MENU = ("Please select one of the following options:\n"
        "\tT) Configure networking and tftp download an image\n"
        "\tX) Use xmodem 1K to serial download an image\n"
        "\tR) Reboot\n"
        "\tE) Exit\n")
PROMPT = "\nOption? : "
CONFIRM = "Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: "


@pytest.fixture
def board(tmp_path):
    return Board(tmp_path / "board")


@pytest.fixture
def rescue_board(board):
    """The boot environment asks for the rescue menu; slot 1 holds a good application."""
    board.env("diagnostics=rescue")
    board.app_slot(1, "slot1")
    board.vpd(256, 1)
    return board


def to_prompt(boot):
    """The console text up to the next menu prompt, with plain line ends."""
    return boot.expect("Option? : ").replace("\r\n", "\n")


def rescue_partition(board, data):
    """Writes data at offset 0 of the rescue partition; the rest stays as it was (erased on a new board)."""
    with open(os.path.join(board.path, "flash", "rescue.bin"), "r+b") as f:
        f.write(data)


def user_tree(board):
    """Every path under BOARD/user, relative to it."""
    top = os.path.join(board.path, "user")
    found = []
    for d, dirs, files in os.walk(top):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(d, name), top))
    return sorted(found)


def test_rescue_flag_opens_the_menu_before_the_slots_and_e_goes_on_to_boot(rescue_board):
    boot = rescue_board.boot()
    before = to_prompt(boot)
    assert before.endswith("Entering Rescue Mode.\n" + MENU + "\n")
    assert "Booting image" not in before
    boot.send("e")
    boot.expect("e\r\n")
    text = boot.finish()
    assert_in_order(text, "Option? : e\n", "Booting image '1'\n", "APP slot1 running", NORMAL_END)
    assert text.count("Entering Rescue Mode.") == 1


def test_unknown_key_and_interrupt_key_ask_again_without_the_menu(rescue_board):
    boot = rescue_board.boot()
    boot.expect(PROMPT)
    boot.send("z")
    boot.expect('z\r\nunknown option "Z". Please try again\r\n' + PROMPT.replace("\n", "\r\n"))
    # The interrupt key arrives as SIGINT: the read ends without a key, whose byte 0 is echoed.
    boot.child.sendcontrol("c")
    boot.expect("\x00\r\n" + PROMPT.replace("\n", "\r\n"))
    boot.send("E")
    text = boot.finish()
    assert_in_order(text, "Option? : E\n", "APP slot1 running", NORMAL_END)
    assert text.count("Please select one of the following options:") == 1


def test_an_operation_returns_to_the_full_menu(rescue_board):
    boot = rescue_board.boot()
    boot.expect(PROMPT)
    # V, the installed versions, is not listed but accepted, in either case.
    boot.send("v")
    boot.expect("v\r\n")
    after = to_prompt(boot)
    assert after.endswith(MENU + "\n")
    assert "Entering Rescue Mode." not in after
    boot.send("e")
    text = boot.finish()
    assert_in_order(text, "APP slot1 running", NORMAL_END)


def test_r_reboots_the_board_and_the_next_boot_comes_up(rescue_board):
    boot = rescue_board.boot("--boots", "2")
    boot.expect(PROMPT)
    boot.send("r")
    boot.expect("r\r\n")
    boot.expect("[boardsim] reboot requested")
    boot.expect("[boardsim] power on: boot 2 of 2")
    boot.expect("Entering Rescue Mode.")
    boot.expect(PROMPT)
    boot.send("e")
    text = boot.finish()
    assert_in_order(text, "[boardsim] boot 1 ended: exit status 0, reboot requested", "Option? : e\n",
                    "APP slot1 running", "[boardsim] boot 2 ended: exit status 0")
    assert text.count("APP slot1 running") == 1


def test_no_slot_file_ends_the_boot_in_the_menu_and_then_a_reset(board):
    board.vpd(256, 1)
    boot = board.boot()
    before = to_prompt(boot)
    assert_in_order(before, "Failed to open Application image 1. Trying image 2.\n",
                    "Failed to open Application image 2.\n", "Entering Rescue Mode.\n" + MENU)
    boot.send("e")
    text = boot.finish()
    assert_in_order(text, "Option? : e\n", "[boardsim] reboot requested", RESET_END)
    assert "APP" not in text


def test_incompatible_image_answered_y_opens_the_menu_then_the_launch_goes_on(board):
    board.app_slot(1, "nodistro", distro_id=False)
    board.vpd(256, 1)
    boot = board.boot()
    boot.expect("Would you like to enter recovery mode to download a new image? y/N: ")
    boot.send("y")
    before = to_prompt(boot)
    assert before.endswith("Entering Rescue Mode.\n" + MENU + "\n")
    boot.send("e")
    text = boot.finish()
    assert_in_order(text, "Option? : e\n", "APP nodistro running", NORMAL_END)


# The wipe runs on y or Y only; either way the diagnostics image of the rescue partition boots next.
@pytest.mark.parametrize("key, wiped", [("y", True), ("Y", True), ("n", False), ("\r", False)])
def test_diagnostics_flag_wipes_the_filesystem_on_y_then_boots_diagnostics(board, tmp_path, key, wiped):
    board.env("diagnostics=diags")
    board.app_slot(1, "slot1")
    os.makedirs(os.path.join(board.images(), "rejected"))
    open(os.path.join(board.images(), "rejected", "0123456789abcdef0123456789abcdef"), "w").close()
    os.makedirs(os.path.join(board.path, "user", "config"))
    with open(os.path.join(board.path, "user", "config", "keys"), "w") as f:
        f.write("secret\n")
    before = user_tree(board)
    rescue_partition(board, section(tmp_path, app_archive(None, diags="rescue-diags"), type_="diags"))

    boot = board.boot()
    boot.expect(CONFIRM)
    boot.send(key)
    text = boot.finish()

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
    assert board.vpd(314) == 4


def test_d_from_the_menu_with_an_erased_rescue_partition_comes_back_to_the_menu(rescue_board):
    boot = rescue_board.boot()
    boot.expect(PROMPT)
    # D is not listed but accepted.
    boot.send("d")
    boot.expect(CONFIRM)
    boot.send("n")
    after = to_prompt(boot)
    assert_in_order(after, "Booting diags image...\n", "Image not found... \n", MENU)
    assert "Entering Rescue Mode." not in after
    boot.send("e")
    text = boot.finish()
    assert_in_order(text, "Option? : e\n", "Booting image '1'\n", "APP slot1 running", NORMAL_END)
    assert os.path.exists(os.path.join(rescue_board.images(), "image1"))
