"""Power-on to the running application on the simulated board: the slot choice, the fallback to the other
slot, the section formats, and the board reset when nothing can be booted."""
import os

import pytest

from boot_support import (NORMAL_END, RESET_END, app_archive, assert_in_order, boot_through, corrupt,
                          put_app_slot, put_slot, section)

MAGIC_KERNEL = 0x03475259


@pytest.fixture
def two_slots(board, tmp_path):
    put_app_slot(board, tmp_path, 1, "slot1")
    put_app_slot(board, tmp_path, 2, "slot2")
    return board


@pytest.mark.parametrize("selected, first, second", [(0, 1, 2), (1, 1, 2), (3, 1, 2), (255, 1, 2), (2, 2, 1)])
def test_selected_image_byte_chooses_the_first_slot(two_slots, selected, first, second):
    two_slots.vpd_set(256, selected)
    text, status = boot_through(two_slots)
    assert_in_order(text, f"Booting image '{first}'\n", f"APP slot{first} running", NORMAL_END)
    assert f"Booting image '{second}'" not in text
    assert status == 0
    assert two_slots.vpd_get(314) == first


# A slot that cannot be used on the first attempt hands over to the other slot.
@pytest.mark.parametrize("case", ["missing", "empty", "corrupt", "foreign type", "only a kernel", "absurd length"])
def test_first_slot_unusable_falls_back_to_the_second(board, tmp_path, case):
    bad = {
        "missing": None,
        "empty": b"",
        "corrupt": corrupt(section(tmp_path, app_archive("slot1"))),
        "foreign type": section(tmp_path, app_archive("slot1"), type_="0x07475259"),
        "only a kernel": section(tmp_path, b"K" * 3000, type_="kernel"),
        # An application header claiming a payload of almost 4 GiB in a file of 4 KiB.
        "absurd length": bytes(4) + (0xFFFFFF00).to_bytes(4, "big") + (0x01475259).to_bytes(4, "big")
        + bytes(4084),
    }[case]
    put_slot(board, 1, bad)
    put_app_slot(board, tmp_path, 2, "slot2")
    board.vpd_set(256, 1)
    text, _ = boot_through(board)
    expected = {
        "missing": ["Failed to open Application image 1. Trying image 2.\n"],
        "empty": ["Image has invalid header 0x0. (0x6475259)\n", "Image1 has invalid header... trying Image2.\n",
                  "Booting image '2'\n"],
        "corrupt": ["Image1 CRC failed, trying Image2 now.\n", "Booting image '2'\n"],
        "absurd length": ["Image1 CRC failed, trying Image2 now.\n", "Booting image '2'\n"],
        "foreign type": ["Image has invalid header 0x7475259. (0x6475259)\n",
                         "Image1 has invalid header... trying Image2.\n", "Booting image '2'\n"],
        "only a kernel": [f"Image has invalid header {MAGIC_KERNEL:#x}. (0x6475259)\n",
                          "Image1 has invalid header... trying Image2.\n", "Booting image '2'\n"],
    }[case]
    assert_in_order(text, "Booting image '1'\n", *expected, "APP slot2 running", NORMAL_END)
    # With slot 1's file missing, slot 2's file stands in for it: slot 1 is what was booted.
    assert board.vpd_get(314) == (1 if case == "missing" else 2)


def test_second_slot_corrupt_falls_back_to_the_first(board, tmp_path):
    put_app_slot(board, tmp_path, 1, "slot1")
    put_slot(board, 2, corrupt(section(tmp_path, app_archive("slot2"))))
    board.vpd_set(256, 2)
    text, _ = boot_through(board)
    assert_in_order(text, "Booting image '2'\n", "Image2 CRC failed, trying Image1 now.\n", "Booting image '1'\n",
                    "APP slot1 running")
    assert board.vpd_get(314) == 1


def test_both_slots_corrupt_reset_the_board_without_rescue(board, tmp_path):
    put_slot(board, 1, corrupt(section(tmp_path, app_archive("slot1"))))
    put_slot(board, 2, corrupt(section(tmp_path, app_archive("slot2"))))
    board.vpd_set(314, 7)
    text, status = boot_through(board)
    assert_in_order(text, "Booting image '1'\n", "Image1 CRC failed, trying Image2 now.\n", "Booting image '2'\n",
                    "Both image1 and image2 failed.\n", "[boardsim] reboot requested", RESET_END)
    assert "Rescue" not in text
    assert "APP" not in text
    assert status == 3  # boardsim: the reboot is pending, no boots left
    assert board.vpd_get(314) == 7


def test_no_section_in_the_second_slot_offers_the_rescue_menu(board, tmp_path):
    put_slot(board, 1, corrupt(section(tmp_path, app_archive("slot1"))))
    put_slot(board, 2, section(tmp_path, b"U" * 512, type_="uboot"))
    with board.boot() as con:
        con.expect_exact("Image1 CRC failed, trying Image2 now.")
        con.expect_exact("No valid application image found. Trying rescue image")
        con.expect_exact("Entering Rescue Mode.")
        con.expect_exact("Option? : ")
        con.send("e")
        con.wait()
        text = con.transcript()
    assert_in_order(text, "Option? : e\n", "[boardsim] reboot requested", RESET_END)


def test_neither_slot_file_offers_the_rescue_menu(board):
    board.vpd_set(256, 2)
    with board.boot() as con:
        con.expect_exact("Failed to open Application image 2. Trying image 1.")
        con.expect_exact("Failed to open Application image 1.")
        con.expect_exact("Option? : ")
        con.send("E")
        con.wait()
        text = con.transcript()
    assert "Booting image '1'" not in text
    assert_in_order(text, "[boardsim] reboot requested", RESET_END)


@pytest.mark.parametrize("layout", ["extended header", "boot loader section first", "extended kernel first"])
def test_section_formats(board, tmp_path, layout):
    app = app_archive("formats")
    data = {
        "extended header": section(tmp_path, app, hdr_len=32),
        "boot loader section first": section(tmp_path, b"B" * 4096, type_="uboot") + section(tmp_path, app),
        "extended kernel first": section(tmp_path, b"K" * 777, type_="kernel", hdr_len=24)
        + section(tmp_path, app, hdr_len=20),
    }[layout]
    put_slot(board, 1, data)
    text, _ = boot_through(board)
    assert_in_order(text, "Booting image '1'\n", "APP formats running", NORMAL_END)
    assert "Booting image '2'" not in text


def test_diagnostics_section_first_is_launched_as_diagnostics(board, tmp_path):
    diags = section(tmp_path, app_archive(app=None, diags="diagnostics"), type_="diags")
    put_slot(board, 1, diags + section(tmp_path, app_archive("application")))
    text, _ = boot_through(board)
    assert_in_order(text, "Booting image '1'\n", "install diags image\n", "APP diagnostics running", NORMAL_END)
    assert "APP application" not in text
    assert board.vpd_get(314) == 1


def test_board_reset_ends_the_program_with_status_zero(board, tmp_path):
    # Nothing to boot: the last resort is the reset, which asks for a reboot and then ends the program.
    put_slot(board, 1, corrupt(section(tmp_path, app_archive("a"))))
    put_slot(board, 2, corrupt(section(tmp_path, app_archive("b"))))
    text, _ = boot_through(board)
    assert text.rstrip().endswith(RESET_END + "\n[boardsim] no boots left (--boots 1): staying off")
    assert "System reboot failed" not in text


def test_unreadable_eeprom_boots_slot_one(board, tmp_path):
    # The selected-image byte says 2, but the EEPROM does not answer: any value but 1 or 2 means slot 1.
    put_app_slot(board, tmp_path, 1, "slot1")
    put_app_slot(board, tmp_path, 2, "slot2")
    board.vpd_set(256, 2)
    text, _ = boot_through(board, "--fault", "eeprom:silent")
    assert_in_order(text, "Booting image '1'\n", "APP slot1 running", NORMAL_END)


def test_shell_before_the_reset_when_nothing_boots(board, tmp_path):
    board.env("shell=on")
    put_slot(board, 1, corrupt(section(tmp_path, app_archive("a"))))
    put_slot(board, 2, corrupt(section(tmp_path, app_archive("b"))))
    with board.boot() as con:
        con.expect_exact("Both image1 and image2 failed.")
        con.sendline("echo shell-after-$((40+2))")
        con.expect_exact("shell-after-42")
        con.sendline("exit")
        con.wait()
        text = con.transcript()
    assert_in_order(text, "shell-after-42", "[boardsim] reboot requested", RESET_END)


def test_archive_that_does_not_fit_in_tmp_is_reported_before_the_launch(board, tmp_path):
    # 100000 random bytes pass the checksum but do not fit in the 64 KiB /tmp of boot-small-tmp: the write is
    # reported, and the launch goes on as it would and finds nothing of the application.
    put_slot(board, 1, section(tmp_path, os.urandom(100000)))
    with board.boot("--program", board.program("boot-small-tmp")) as con:
        con.expect_exact("Failed to write application archive.")
        con.expect_exact("WARNING: Suspected incompatible application image detected during unpacking")
        con.expect_exact("Would you like to enter recovery mode to download a new image? y/N: ")
        con.send("n")
        con.wait()
        text = con.transcript()
    assert_in_order(text, "Booting image '1'\n", "Failed to write application archive.\n", "WARNING")
    assert "Booting image '2'" not in text
    assert board.vpd_get(314) == 1
