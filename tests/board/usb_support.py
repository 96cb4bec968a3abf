"""Shared by the USB boot scenarios (test_usb_*.py): the USB-boot byte, the stick's file names, the list of
USB images booted before, and the lines the boot shows on the way."""
import hashlib
import os
import re
import time

from boot_support import app_archive, section

USB_BOOT_BYTE = 315
USB_BOOT_ON = 213

BOOT_BUNDLE = "VELA512_Boot.img"
REPLACE1 = "VELA512_replace1_OS.img"
REPLACE2 = "VELA512_replace2_OS.img"
OS_IMAGE = "VELA512_OS.img"

MOUNTING = "Attempting to mount file system on USB flash drive; this can take up to 10 seconds.\n"
READY = "USB mounted and ready!\n"
STICK_BOOT = "Booting image 'VELA512_OS.img' from USB stick.\n"
USB_FAILED = "USB Boot failed. Trying flash images.\n"
STICK_QUESTION = "USB image is in rejected list.\nWould you still like to load it? (y/n) "
REPLACEMENT_QUESTION = "Replacement USB image is in rejected list.\nWould you still like to load it? (y/n) "
TIMEOUT = '\nTimeout. Assuming "no".\n'


def usb_on(board):
    board.vpd_set(USB_BOOT_BYTE, USB_BOOT_ON)


def app_image(tmp_path, app, version="1.2.3.4"):
    """An application image whose application prints "APP <app> running"."""
    return section(tmp_path, app_archive(app), version=version)


def md5(data):
    """The digest as an independent implementation computes it."""
    return hashlib.md5(data).hexdigest()


def rejected(board):
    """The names in /user/images/rejected, sorted; None when the directory does not exist."""
    d = os.path.join(board.user, "images", "rejected")
    return sorted(os.listdir(d)) if os.path.isdir(d) else None


def list_by_hand(board, data):
    """Puts the image's entry in the list, as an earlier boot would have."""
    board.put_user("images/rejected/" + md5(data), b"")


def answer_dialogues(con, until, timeout=60):
    """Expects `until`, answering q to any management port question that comes first (the remote debug
    mode's dialogue); returns the prompts that were answered, in order."""
    prompts = ["Confirm: Use DHCP for network configuration? y/N: ", "IP addr    :", "Netmask    :",
               "Gateway    :"]
    answered = []
    while True:
        i = con.expect_exact(prompts + [crlf(until)], timeout=timeout)
        if i == len(prompts):
            return answered
        answered.append(prompts[i])
        con.sendline("q")


def crlf(text):
    """Text as the console sends it: its lines end in CR LF."""
    return text.replace("\n", "\r\n")


def timed(con, text, timeout=60):
    """Expects text (lines ending in "\\n"); the monotonic time when it was seen."""
    con.expect_exact(crlf(text), timeout=timeout)
    return time.monotonic()


def dots_before(text, closing):
    """The full stops right before `closing` on the mount line."""
    m = re.search(re.escape(MOUNTING) + r"(\.*)" + re.escape(closing), text)
    assert m, text
    return len(m.group(1))
