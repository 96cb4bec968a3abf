"""Which stream each boot message goes to. The console merges them, so the board program (and, for single
calls of extract_image, the extract-image test program) runs inside the board with `boardsim exec`, its
standard output and standard error captured apart."""
import os

import pytest

from boot_support import MOUNT_BUSY, app_archive, corrupt, put_app_slot, put_slot, section


def run_boot(board, input=b""):
    rc, out, err = board.exec(board.program("fenixboot"), input=input)
    return rc, out, err.replace(MOUNT_BUSY, "")


def test_fallback_messages_on_standard_error_prompts_on_standard_output(board, tmp_path):
    put_slot(board, 1, corrupt(section(tmp_path, app_archive("slot1"))))
    put_app_slot(board, tmp_path, 2, "slot2", distro_id=False)
    rc, out, err = run_boot(board)
    assert rc == 0
    assert err == "Image1 CRC failed, trying Image2 now.\n"
    # The question got no key (standard input is empty): the launch went on.
    assert out.startswith("Booting image '1'\nBooting image '2'\n"
                          "WARNING: Suspected incompatible application image detected during unpacking\n"
                          "Would you like to enter recovery mode to download a new image? y/N: APP slot2 running\n")


def test_invalid_header_and_both_failed_on_standard_error(board, tmp_path):
    put_slot(board, 1, b"")
    put_slot(board, 2, corrupt(section(tmp_path, app_archive("slot2"))))
    rc, out, err = run_boot(board)
    assert rc == 0
    assert err == ("Image has invalid header 0x0. (0x6475259)\n"
                   "Image1 has invalid header... trying Image2.\n"
                   "Both image1 and image2 failed.\n")
    assert out == "Booting image '1'\nBooting image '2'\n"


def test_open_failures_on_standard_error(board):
    rc, out, err = run_boot(board, input=b"e")
    assert rc == 0
    assert err == "Failed to open Application image 1. Trying image 2.\nFailed to open Application image 2.\n"
    # The rescue menu ends the attempt: the other slot is not tried.
    assert out.startswith("Booting image '1'\nEntering Rescue Mode.\n")
    assert "Booting image '2'" not in out


def test_launch_failure_on_standard_error(board, tmp_path):
    board.env("memchk=on")
    put_slot(board, 1, section(tmp_path, app_archive(app=None)))
    rc, out, err = run_boot(board)
    assert rc == 0
    assert err == "Failed to start Application OS.\n"
    assert out == "Booting image '1'\n"


def test_debugger_messages(board, tmp_path):
    board.env("gdb=on")
    put_app_slot(board, tmp_path, 1)
    put_slot(board, 2, section(tmp_path, b"B" * 300, type_="uboot"))
    rc, out, err = run_boot(board)
    assert err == "Image has invalid header 0x2475259\n"
    assert out.startswith("Booting image '1'\nExtracting GDB from image slot 2\nV2 header found\n"
                          "**** GDB mode selected but GDB not available. Please install GDB image ***\n"
                          "APP slot1 running\n")


def test_missing_debugger_slot_on_standard_error(board, tmp_path):
    board.env("gdb=on")
    board.vpd_set(256, 2)
    put_app_slot(board, tmp_path, 2)
    rc, out, err = run_boot(board)
    assert err == "Failed to open GDB image (from slot 1)\n"
    assert out.startswith("Booting image '2'\nExtracting GDB from image slot 1\n**** GDB mode selected")


def extract(board, *args, usb=None):
    options = ("--usb", str(usb)) if usb else ()
    rc, out, err = board.exec(board.program("extract-image"), *map(str, args), options=options, input=b"")
    return rc, out, err


@pytest.fixture
def stick(tmp_path):
    d = tmp_path / "stick"
    d.mkdir()
    return d


# The USB image (slot number 3): every failure comes back to the caller with its message on standard error.
@pytest.mark.parametrize("content, message", [
    (None, "Failed to open application image from USB.\n"),
    ("corrupt", "USB image CRC failed."),
    ("kernel only", "Error: USB image corrupted or belongs to another switch type.\n"),
])
def test_usb_image_failures_come_back(board, tmp_path, stick, content, message):
    if content == "corrupt":
        (stick / "VELA512_OS.img").write_bytes(corrupt(section(tmp_path, app_archive("usb"))))
    elif content == "kernel only":
        (stick / "VELA512_OS.img").write_bytes(section(tmp_path, b"K" * 100, type_="kernel"))
    rc, out, err = extract(board, 3, usb=stick)
    assert (rc, out, err) == (0, "extract_image returned 0\n", message)


def test_usb_image_boots_and_records_three_without_a_debugger(board, tmp_path, stick):
    board.env("gdb=on")
    (stick / "VELA512_OS.img").write_bytes(section(tmp_path, app_archive("usb"), hdr_len=32))
    put_app_slot(board, tmp_path, 2, "slot2")
    rc, out, err = extract(board, 3, usb=stick)
    assert err == ""
    assert "Extracting GDB" not in out
    assert "APP usb running" in out
    assert "extract_image returned" not in out
    assert board.vpd_get(314) == 3


@pytest.mark.parametrize("slot", [3, 1])
def test_archive_that_cannot_be_created_resets_without_rescue(board, tmp_path, stick, slot):
    (stick / "VELA512_OS.img").write_bytes(section(tmp_path, app_archive("usb")))
    put_app_slot(board, tmp_path, 1)
    rc, out, err = extract(board, slot, "--block-archive", usb=stick)
    assert rc == 0
    assert err == "Failed to open application image output file.\n"
    assert out == ""  # no rescue menu, and the call did not come back


def test_other_slot_numbers_come_back_silently(board, tmp_path):
    put_app_slot(board, tmp_path, 1)
    for slot in (0, 4, -1):
        assert extract(board, slot) == (0, "extract_image returned 0\n", "")


def test_missing_section_on_the_second_attempt_offers_rescue(board, tmp_path):
    put_slot(board, 1, section(tmp_path, b"U" * 64, type_="uboot"))
    put_slot(board, 2, None)
    rc, out, err = board.exec(board.program("extract-image"), "2", "1", input=b"e")
    assert rc == 0
    assert err == ("Failed to open Application image 2. Trying image 1.\n"
                   "No valid application image found. Trying rescue image\n")
    assert out.startswith("Entering Rescue Mode.\n")
    assert "extract_image returned" not in out
    assert not os.path.exists(os.path.join(board.user, "images", "image2"))


def test_reset_without_a_shell_asks_for_a_power_cycle(board):
    rc, out, err = board.exec(board.program("without-shell"), "reset", input=b"")
    assert (rc, out, err) == (0, "", "System reboot failed, please power-cycle.\n")


def test_launch_without_a_shell_cannot_unpack(board):
    rc, out, err = board.exec(board.program("without-shell"), "launch", input=b"")
    assert (rc, out, err) == (0, "", "Failed to gunzip Application OS.\n"
                                     "System reboot failed, please power-cycle.\n")
