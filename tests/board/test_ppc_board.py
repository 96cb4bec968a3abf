"""The PowerPC build of the board program on the simulated board, under a static qemu-user: its slot boot
with the fallback and a USB chooser install into a slot. qemu-user answers the MTD and I2C requests with
ENOSYS (38), so the flash counts as unusable and every EEPROM access fails, each with its message."""
import os

import pytest

from boot_support import assert_in_order, boot_through, corrupt, put_slot, section
from fenixsim import build_dir
from install_support import (CHOOSER_PROMPT, MENU_PROMPT, SLOT_QUESTION, app_archive, erased, image, payload,
                             slot_file, stick)

PPC_BUILD = os.environ.get("FENIX_PPC_BUILD") or os.path.join(os.path.dirname(build_dir()), "build-ppc")
PROGRAM = os.path.join(PPC_BUILD, "fenixboot")

pytestmark = [pytest.mark.skipif(not os.path.exists(PROGRAM),
                                 reason="no PowerPC build at %s (scripts/test.sh makes it)" % PPC_BUILD),
              pytest.mark.needs("desk_only", reason="the PowerPC program under qemu-user on the desk machine; "
                                                    "the e500 machine runs it on its own kernel")]

NO_FLASH = "Could not get MTD device info \n"
READ_FAILED = "I2C error when setting bus 1, device 0xa4: 38\n"   # a VPD byte read
WRITE_FAILED = "I2C error when setting bus 1: 38\n"               # a VPD byte stored


def test_slot_boot_falls_back_to_the_other_slot(board, tmp_path):
    put_slot(board, 1, corrupt(section(tmp_path, app_archive("ppc slot1"))))
    put_slot(board, 2, section(tmp_path, app_archive("ppc slot2")))
    board.vpd_set(256, 2)  # unreadable under qemu-user: the boot takes slot 1 first
    text, status = boot_through(board, "--program", PROGRAM)
    assert status == 0
    # The USB boot byte and the selected image cannot be read, the booted image cannot be stored.
    assert_in_order(text, NO_FLASH, READ_FAILED, READ_FAILED, "Booting image '1'\n",
                    "Image1 CRC failed, trying Image2 now.\n", "Booting image '2'\n", WRITE_FAILED,
                    "APP ppc slot2 running\n")
    assert board.vpd_get(314) == 0xFF
    assert board.log("flash") == []  # no flash request reaches the device


def test_usb_chooser_installs_into_a_slot_that_boots_next(board, tmp_path):
    app = image(tmp_path, app_archive("ppc installed"), "app", "6.0.0.1")
    kernel = image(tmp_path, payload(3000, 6), "kernel", "6.0.0.2")
    usb = stick(tmp_path, {"app.img": app, "kernel.img": kernel})
    names = [n for n in os.listdir(usb)]
    # No slot file: the boot ends in the rescue menu (the environment that would ask for it is unreadable).
    with board.boot("--program", PROGRAM, "--usb", usb, "--boots", "2") as con:
        con.expect_exact(MENU_PROMPT)
        con.send("U")
        con.expect_exact(CHOOSER_PROMPT)
        con.sendline(str(names.index("app.img") + 1))
        con.expect_exact(SLOT_QUESTION)
        con.sendline("2")
        con.expect_exact(MENU_PROMPT)
        con.send("U")
        con.expect_exact(CHOOSER_PROMPT)
        con.sendline(str(names.index("kernel.img") + 1))
        con.expect_exact(MENU_PROMPT)
        con.send("R")
        con.expect_exact("[boardsim] power on: boot 2 of 2")
        con.expect_exact("APP ppc installed running")
        assert con.wait() == 0
    text = con.transcript()
    assert_in_order(text, "Failed to open Application image 1. Trying image 2.\n",
                    "Failed to open Application image 2.\n", "Entering Rescue Mode.\n",
                    "Installing app.img\n", "Installing image as image2:     ", "\b\b\b\b100%\n",
                    "\nImage2 updated succeeded\n", WRITE_FAILED, "File processed\n",
                    # The flash is unusable: the kernel section is refused without a flash request.
                    "Installing kernel.img\n", "Installing Kernel: kernel image update failed\n",
                    "[boardsim] power on: boot 2 of 2", "Booting image '1'\n",
                    "Failed to open Application image 1. Trying image 2.\n", "APP ppc installed running\n")
    assert slot_file(board, 2) == app
    assert erased(board, "kernel")
    assert board.vpd_get(256) == 0xFF
