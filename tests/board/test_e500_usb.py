"""The USB stick on the e500 machine: a FAT image of --usb DIR on QEMU's xHCI, mounted by the board's hot-plug
handling; the stick boot of VELA512_OS.img, the list of booted images on the real jffs2 and the question
at the next boot; a stick that comes up late."""
import time

from boot_support import NORMAL_END, assert_in_order, put_app_slot
from e500_support import boot, device_errors, needs_e500
from install_support import stick
from usb_support import (OS_IMAGE, READY, STICK_BOOT, STICK_QUESTION, USB_FAILED, app_image, crlf, md5,
                         rejected, usb_on)

pytestmark = needs_e500


def test_a_stick_image_boots_once_and_is_asked_about_at_the_next_boot(board, tmp_path):
    usb_on(board)
    put_app_slot(board, tmp_path, 1, "slot1")
    os_image = app_image(tmp_path, "stick")
    usb = stick(tmp_path, {OS_IMAGE: os_image})
    with boot(board, "--usb", usb) as con:
        con.wait()
    text = con.transcript()
    assert_in_order(text, STICK_BOOT, "APP stick running", NORMAL_END)
    assert device_errors(text) == []
    # Written by the board into its jffs2, read back into BOARD/user after the power-off.
    assert rejected(board) == [md5(os_image)]
    assert board.vpd_get(314) == 3

    with boot(board, "--usb", usb) as con:
        con.expect_exact(crlf(STICK_QUESTION))
        con.sendline("n")
        con.wait()
    assert_in_order(con.transcript(), STICK_QUESTION + "n\n", USB_FAILED + "Booting image '1'\n",
                    "APP slot1 running", NORMAL_END)
    assert board.vpd_get(314) == 1


def test_a_stick_that_comes_up_late_is_waited_for(board, tmp_path):
    usb_on(board)
    put_app_slot(board, tmp_path, 1, "slot1")
    usb = stick(tmp_path, {OS_IMAGE: app_image(tmp_path, "late stick")})
    started = time.monotonic()  # before the power-on, from which the 3 s count
    with boot(board, "--usb", usb, "--usb-ready-after", "3") as con:
        con.expect_exact(crlf(READY))
        waited = time.monotonic() - started
        con.wait()
    assert waited >= 3
    assert_in_order(con.transcript(), READY, STICK_BOOT, "APP late stick running", NORMAL_END)


def test_without_a_ready_stick_the_slots_boot(board, tmp_path):
    usb_on(board)
    put_app_slot(board, tmp_path, 1, "slot1")
    usb = stick(tmp_path, {OS_IMAGE: app_image(tmp_path, "never")})
    with boot(board, "--usb", usb, "--usb-never-ready", timeout=60) as con:
        con.wait()
    text = con.transcript()
    assert_in_order(text, "USB mount timed out", "Booting image '1'\n", "APP slot1 running", NORMAL_END)
    assert "APP never running" not in text
