"""The boot from the rescue partition, reached through the diagnostics flag of the boot environment (the
erase question answered n): a diagnostics image, a recovery image installed into a slot or booted once, and
a partition that holds nothing bootable."""
import os

import pytest

from boot_support import (MOUNT_BUSY, NORMAL_END, RESET_END, app_archive, assert_in_order, corrupt,
                          put_app_slot, section)
from rescue_support import CONFIRM, rescue_partition

QUESTION = "Install recovery image as image 1 or 2 (hit return to just boot image): "
ONCE = "\nBooting recovery image. You will need to download and install an image before rebooting\n"


@pytest.fixture
def diags_board(board, tmp_path):
    """The diagnostics flag set; both slots hold their own applications, slot 1 selected, booted byte 7."""
    board.env("diagnostics=diags")
    put_app_slot(board, tmp_path, 1, "slot1")
    put_app_slot(board, tmp_path, 2, "slot2")
    board.vpd_set(256, 1)
    board.vpd_set(314, 7)
    return board


def slot_file(board, n):
    with open(os.path.join(board.user, "images", f"image{n}"), "rb") as f:
        return f.read()


def recovery_section(tmp_path, hdr_len=None):
    return section(tmp_path, app_archive("recovery"), hdr_len=hdr_len, version="9.8.7.6")


def boot_declining_the_wipe(board, *args, answer=None):
    """Powers on, answers n to the erase question and, when given, answers the recovery image question;
    the transcript of the whole boot."""
    with board.boot(*args) as con:
        con.expect_exact(CONFIRM)
        con.send("n")
        if answer is not None:
            con.expect_exact(QUESTION)
            con.sendline(answer)
        con.wait()
        return con.transcript()


def test_diagnostics_image_boots_without_a_question(diags_board, tmp_path):
    rescue_partition(diags_board, section(tmp_path, app_archive(None, diags="rescue-diags"), type_="diags"))
    text = boot_declining_the_wipe(diags_board)
    assert_in_order(text, "Booting diags image...\n", "Launching diagnostics image\n",
                    "install diags image\n", "APP rescue-diags running", NORMAL_END)
    assert "Install recovery image" not in text
    assert diags_board.vpd_get(314) == 4
    assert diags_board.vpd_get(256) == 1


# Only the first character of the answer counts; an extended header goes into the slot with the section.
@pytest.mark.parametrize("answer, slot, hdr_len", [("2", 2, None), ("12", 1, None), ("1", 1, 64)])
def test_recovery_image_installed_into_the_slot_answered(diags_board, tmp_path, answer, slot, hdr_len):
    recovery = recovery_section(tmp_path, hdr_len)
    rescue_partition(diags_board, recovery)
    other = 3 - slot
    other_before = slot_file(diags_board, other)

    text = boot_declining_the_wipe(diags_board, answer=answer)

    assert_in_order(text, QUESTION, f"\nInstalling recovery image as image{slot}...\n",
                    f"Setting boot image to {slot}\n", "APP recovery running", NORMAL_END)
    assert slot_file(diags_board, slot) == recovery
    assert slot_file(diags_board, other) == other_before
    assert diags_board.vpd_get(256) == slot
    assert diags_board.vpd_get(314) == slot


@pytest.mark.parametrize("answer", ["", "3", " 1"])
def test_recovery_image_booted_once_on_any_other_answer(diags_board, tmp_path, answer):
    rescue_partition(diags_board, recovery_section(tmp_path))
    slots_before = slot_file(diags_board, 1), slot_file(diags_board, 2)

    text = boot_declining_the_wipe(diags_board, answer=answer)

    assert_in_order(text, QUESTION, ONCE, "APP recovery running", NORMAL_END)
    assert "Installing recovery image" not in text
    assert (slot_file(diags_board, 1), slot_file(diags_board, 2)) == slots_before
    assert diags_board.vpd_get(314) == 4
    assert diags_board.vpd_get(256) == 1


def test_recovery_image_end_of_input_boots_without_recording(diags_board, tmp_path):
    rescue_partition(diags_board, recovery_section(tmp_path))
    with diags_board.boot() as con:
        con.expect_exact(CONFIRM)
        con.send("n")
        con.expect_exact(QUESTION)
        # Ctrl-D at the start of a line: the board's console reports the end of input.
        con.send("\x04")
        con.wait()
        text = con.transcript()
    assert_in_order(text, QUESTION, "APP recovery running", NORMAL_END)
    assert "Booting recovery image" not in text
    assert "Installing recovery image" not in text
    assert diags_board.vpd_get(314) == 7
    assert diags_board.vpd_get(256) == 1


# Nothing bootable in the rescue partition: the boot goes on to the selected slot.
@pytest.mark.parametrize("case, message", [
    ("erased", "Image not found... \n"),
    ("kernel section", "Image not found... \n"),
    pytest.param("header unreadable", "Image not found... \n", marks=pytest.mark.needs("faults")),
    ("corrupt", "Image CRC failed. Quitting\n"),
    pytest.param("section unreadable", "Image CRC failed. Quitting\n", marks=pytest.mark.needs("faults")),
    ("longer than the partition", "Image CRC failed. Quitting\n"),
    ("almost 4 GiB long", "Image CRC failed. Quitting\n"),
    ("size wraps past 32 bits", "Image CRC failed. Quitting\n"),
])
def test_nothing_bootable_in_the_rescue_partition_goes_on_to_the_slots(diags_board, tmp_path, case, message):
    recovery = recovery_section(tmp_path)
    faults = []
    if case == "kernel section":
        rescue_partition(diags_board, section(tmp_path, b"K" * 4000, type_="kernel"))
    elif case == "header unreadable":
        rescue_partition(diags_board, recovery)
        faults = ["--fault", "rescue:read:1"]
    elif case == "corrupt":
        rescue_partition(diags_board, corrupt(recovery))
    elif case == "section unreadable":
        rescue_partition(diags_board, recovery)
        faults = ["--fault", "rescue:read:2"]
    elif case == "longer than the partition":
        # The len word claims 2 GiB: the read runs off the end of the 10 MiB partition.
        header = bytearray(recovery[:16])
        header[4:8] = (0x80000000).to_bytes(4, "big")
        rescue_partition(diags_board, bytes(header) + recovery[16:])
    elif case == "almost 4 GiB long":
        # Memory for it may or may not be had; either way the section does not check out.
        header = bytearray(recovery[:16])
        header[4:8] = (0xFFFFFFE0).to_bytes(4, "big")
        rescue_partition(diags_board, bytes(header) + recovery[16:])
    elif case == "size wraps past 32 bits":
        # An extended header of 64 bytes and a len that takes header and payload past 2^32 - 1.
        extended = recovery_section(tmp_path, hdr_len=64)
        header = bytearray(extended[:20])
        header[4:8] = (0xFFFFFFF0).to_bytes(4, "big")
        rescue_partition(diags_board, bytes(header) + extended[20:])

    text = boot_declining_the_wipe(diags_board, *faults)
    assert_in_order(text, "Booting diags image...\n", message, "Booting image '1'\n", "APP slot1 running",
                    NORMAL_END)
    assert "Launching diagnostics image" not in text
    assert "Install recovery image" not in text
    assert diags_board.vpd_get(314) == 1


def test_archive_that_cannot_be_created_resets_the_board(diags_board, tmp_path):
    rescue_partition(diags_board, recovery_section(tmp_path))
    text = boot_declining_the_wipe(diags_board, "--program", diags_board.program("boot-archive-blocked"))
    assert_in_order(text, "Booting diags image...\n", "Failed to open DedED tarfile.\n",
                    "[boardsim] reboot requested", RESET_END)
    assert "APP" not in text
    assert diags_board.vpd_get(314) == 7


def test_scratch_image_that_cannot_be_created_resets_the_board_with_the_slot_untouched(diags_board, tmp_path):
    rescue_partition(diags_board, recovery_section(tmp_path))
    slot2_before = slot_file(diags_board, 2)
    text = boot_declining_the_wipe(diags_board, "--program", diags_board.program("boot-image-blocked"), answer="2")
    assert_in_order(text, "\nInstalling recovery image as image2...\n", "Failed to open image file.\n",
                    "[boardsim] reboot requested", RESET_END)
    assert "Setting boot image" not in text
    assert "APP" not in text
    assert slot_file(diags_board, 2) == slot2_before
    assert diags_board.vpd_get(256) == 1
    assert diags_board.vpd_get(314) == 7


def test_scratch_image_that_does_not_fit_in_tmp_resets_the_board_with_the_slot_untouched(diags_board):
    # 40000 random bytes fit in the 64 KiB /tmp once, as the archive, but not a second time as /tmp/image.
    big = section(diags_board.file(), os.urandom(40000), version="9.8.7.6")
    rescue_partition(diags_board, big)
    slot1_before = slot_file(diags_board, 1)
    text = boot_declining_the_wipe(diags_board, "--program", diags_board.program("boot-small-tmp"), answer="1")
    assert_in_order(text, "\nInstalling recovery image as image1...\n", "Failed to open image file.\n",
                    "[boardsim] reboot requested", RESET_END)
    assert "Setting boot image" not in text
    assert slot_file(diags_board, 1) == slot1_before
    assert diags_board.vpd_get(256) == 1
    assert diags_board.vpd_get(314) == 7


# The console merges the streams, so these boots run inside the board with `boardsim exec`, standard output
# and standard error captured apart; standard input answers n to the erase question, then the recovery
# question when there is one.
STREAM_START = CONFIRM + "\nBooting diags image...\n"


@pytest.mark.parametrize("content, program, answer, out_start, err", [
    ("erased", "fenixboot", b"", STREAM_START + "Booting image '1'\n", "Image not found... \n"),
    ("corrupt", "fenixboot", b"", STREAM_START + "Booting image '1'\n", "Image CRC failed. Quitting\n"),
    ("recovery", "boot-archive-blocked", b"", STREAM_START, "Failed to open DedED tarfile.\n"),
    ("recovery", "boot-image-blocked", b"2\n",
     STREAM_START + QUESTION + "\nInstalling recovery image as image2...\n", "Failed to open image file.\n"),
    ("recovery", "fenixboot", b"2\n",
     STREAM_START + QUESTION + "\nInstalling recovery image as image2...\nSetting boot image to 2\n"
     "APP recovery running\n", ""),
    ("recovery", "fenixboot", b"\n", STREAM_START + QUESTION + ONCE + "APP recovery running\n", ""),
    ("diags", "fenixboot", b"", STREAM_START + "Launching diagnostics image\n", ""),
])
def test_failures_on_standard_error_prompts_and_progress_on_standard_output(diags_board, tmp_path, content,
                                                                            program, answer, out_start, err):
    if content == "recovery":
        rescue_partition(diags_board, recovery_section(tmp_path))
    elif content == "corrupt":
        rescue_partition(diags_board, corrupt(recovery_section(tmp_path)))
    elif content == "diags":
        rescue_partition(diags_board, section(tmp_path, app_archive(None, diags="rescue-diags"), type_="diags"))
    rc, out, stderr = diags_board.exec(diags_board.program(program), input=b"n" + answer)
    assert rc == 0
    assert stderr.replace(MOUNT_BUSY, "") == err
    assert out.startswith(out_start), out
