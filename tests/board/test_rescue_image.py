"""The boot from the rescue partition, reached through the diagnostics flag of the boot environment (the
erase question answered n): a diagnostics image, a recovery image installed into a slot or booted once, and
a partition that holds nothing bootable."""
import os

import pytest

from boot_support import (NORMAL_END, RESET_END, Board, app_archive, assert_in_order, build_file, corrupt,
                          section)

CONFIRM = "Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: "
QUESTION = "Install recovery image as image 1 or 2 (hit return to just boot image): "
ONCE = "\nBooting recovery image. You will need to download and install an image before rebooting\n"


@pytest.fixture
def board(tmp_path):
    """The diagnostics flag set; both slots hold their own applications, slot 1 selected, booted byte 7."""
    b = Board(tmp_path / "board")
    b.env("diagnostics=diags")
    b.app_slot(1, "slot1")
    b.app_slot(2, "slot2")
    b.vpd(256, 1)
    b.vpd(314, 7)
    return b


def rescue_partition(board, data):
    """Writes data at offset 0 of the rescue partition; the rest stays as it was (erased on a new board)."""
    with open(os.path.join(board.path, "flash", "rescue.bin"), "r+b") as f:
        f.write(data)


def slot_file(board, n):
    with open(os.path.join(board.images(), f"image{n}"), "rb") as f:
        return f.read()


def recovery_section(tmp_path, hdr_len=None):
    return section(tmp_path, app_archive("recovery"), version="9.8.7.6", hdr_len=hdr_len)


def start(board, *args):
    """Powers on and declines the wipe: the diagnostics boot follows."""
    boot = board.boot(*args)
    boot.expect(CONFIRM)
    boot.send("n")
    return boot


def test_diagnostics_image_boots_without_a_question(board, tmp_path):
    rescue_partition(board, section(tmp_path, app_archive(None, diags="rescue-diags"), type_="diags"))
    text = start(board).finish()
    assert_in_order(text, "Booting diags image...\n", "Launching diagnostics image\n",
                    "install diags image\n", "APP rescue-diags running", NORMAL_END)
    assert "Install recovery image" not in text
    assert board.vpd(314) == 4
    assert board.vpd(256) == 1


# Only the first character of the answer counts; an extended header goes into the slot with the section.
@pytest.mark.parametrize("answer, slot, hdr_len", [("2", 2, None), ("12", 1, None), ("1", 1, 64)])
def test_recovery_image_installed_into_the_slot_answered(board, tmp_path, answer, slot, hdr_len):
    recovery = recovery_section(tmp_path, hdr_len)
    rescue_partition(board, recovery)
    other = 3 - slot
    other_before = slot_file(board, other)

    boot = start(board)
    boot.expect(QUESTION)
    boot.send(answer + "\r")
    text = boot.finish()

    assert_in_order(text, QUESTION, f"\nInstalling recovery image as image{slot}...\n",
                    f"Setting boot image to {slot}\n", "APP recovery running", NORMAL_END)
    assert slot_file(board, slot) == recovery
    assert slot_file(board, other) == other_before
    assert board.vpd(256) == slot
    assert board.vpd(314) == slot


@pytest.mark.parametrize("answer", ["", "3", " 1"])
def test_recovery_image_booted_once_on_any_other_answer(board, tmp_path, answer):
    rescue_partition(board, recovery_section(tmp_path))
    slots_before = slot_file(board, 1), slot_file(board, 2)

    boot = start(board)
    boot.expect(QUESTION)
    boot.send(answer + "\r")
    text = boot.finish()

    assert_in_order(text, QUESTION, ONCE, "APP recovery running", NORMAL_END)
    assert "Installing recovery image" not in text
    assert (slot_file(board, 1), slot_file(board, 2)) == slots_before
    assert board.vpd(314) == 4
    assert board.vpd(256) == 1


def test_recovery_image_end_of_input_boots_without_recording(board, tmp_path):
    rescue_partition(board, recovery_section(tmp_path))
    boot = start(board)
    boot.expect(QUESTION)
    boot.child.sendeof()
    text = boot.finish()
    assert_in_order(text, QUESTION, "APP recovery running", NORMAL_END)
    assert "Booting recovery image" not in text
    assert board.vpd(314) == 7
    assert board.vpd(256) == 1


# Nothing bootable in the rescue partition: the boot goes on to the selected slot.
@pytest.mark.parametrize("case, message", [
    ("erased", "Image not found... \n"),
    ("kernel section", "Image not found... \n"),
    ("header unreadable", "Image not found... \n"),
    ("corrupt", "Image CRC failed. Quitting\n"),
    ("section unreadable", "Image CRC failed. Quitting\n"),
    ("longer than the partition", "Image CRC failed. Quitting\n"),
])
def test_nothing_bootable_in_the_rescue_partition_goes_on_to_the_slots(board, tmp_path, case, message):
    recovery = recovery_section(tmp_path)
    faults = []
    if case == "kernel section":
        rescue_partition(board, section(tmp_path, b"K" * 4000, type_="kernel"))
    elif case == "header unreadable":
        rescue_partition(board, recovery)
        faults = ["--fault", "rescue:read:1"]
    elif case == "corrupt":
        rescue_partition(board, corrupt(recovery))
    elif case == "section unreadable":
        rescue_partition(board, recovery)
        faults = ["--fault", "rescue:read:2"]
    elif case == "longer than the partition":
        # The len word claims 2 GiB: the read runs off the end of the 10 MiB partition.
        header = bytearray(recovery[:16])
        header[4:8] = (0x80000000).to_bytes(4, "big")
        rescue_partition(board, bytes(header) + recovery[16:])

    text = start(board, *faults).finish()
    assert_in_order(text, "Booting diags image...\n", message, "Booting image '1'\n", "APP slot1 running",
                    NORMAL_END)
    assert "Launching diagnostics image" not in text
    assert "Install recovery image" not in text
    assert board.vpd(314) == 1


def test_archive_that_cannot_be_created_resets_the_board(board, tmp_path):
    rescue_partition(board, recovery_section(tmp_path))
    text = start(board, "--program", build_file("boot-archive-blocked")).finish()
    assert_in_order(text, "Booting diags image...\n", "Failed to open DedED tarfile.\n",
                    "[boardsim] reboot requested", RESET_END)
    assert "APP" not in text
    assert board.vpd(314) == 7


def test_scratch_image_that_cannot_be_created_resets_the_board_with_the_slot_untouched(board, tmp_path):
    rescue_partition(board, recovery_section(tmp_path))
    slot2_before = slot_file(board, 2)
    boot = start(board, "--program", build_file("boot-image-blocked"))
    boot.expect(QUESTION)
    boot.send("2\r")
    text = boot.finish()
    assert_in_order(text, "\nInstalling recovery image as image2...\n", "Failed to open image file.\n",
                    "[boardsim] reboot requested", RESET_END)
    assert "Setting boot image" not in text
    assert "APP" not in text
    assert slot_file(board, 2) == slot2_before
    assert board.vpd(256) == 1
    assert board.vpd(314) == 7
