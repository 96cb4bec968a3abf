"""The rescue menu's XMODEM download (key X) on the simulated board: the line switched to 115200 8N1 raw
for the board's receiver /usr/bin/rx, the bundle sent with lrzsz's sx -k, the line switched back to the
settings it had, then the installer; and the paths where nothing arrives or the line is missing."""
import re
import time

import pexpect
import pytest

from install_support import image, payload
from rescue_support import rescue_board  # noqa: F401 (a fixture)
from serial_support import FIRST_REMINDER, SWITCH, SWITCH_BACK, enter_until

PROMPT = b"Option? : "
CAN_CAN = b"\x18\x18"  # the operator cancels the upload in the terminal program


def line_settings(board):
    """stty's view of the board's /dev/ttyS0, from a second shell on the running board."""
    rc, out, err = board.exec("stty", "-F", "/dev/ttyS0", "-a")
    assert rc == 0, err
    return out


def wait_for_settings(board, pattern, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        out = line_settings(board)
        if re.search(pattern, out):
            return out
        assert time.monotonic() < deadline, "the line never matched %r: %s" % (pattern, out)
        time.sleep(0.1)


def flags(settings):
    return set(settings.replace(";", " ").split())


@pytest.mark.needs("desk_only", reason="an Enter pressed while the e500 board still unpacks echoes into "
                                      "the progress text")
def test_x_receives_a_bundle_on_the_switched_line_and_installs_it(rescue_board, tmp_path):
    section = image(tmp_path, payload(150000, 9), "kernel", "3.1.0.7")
    bundle = tmp_path / "bundle.img"
    bundle.write_bytes(section)
    with rescue_board.boot(encoding=None, timeout=30) as con:
        con.expect_exact(PROMPT)
        con.send(b"x")
        con.expect_exact(b"x\r\nRunning xmodem rescue.....\r\n" + SWITCH.encode())
        during = wait_for_settings(rescue_board, r"speed 115200 baud")
        assert {"speed", "115200", "cs8", "-parenb", "-cstopb", "ignbrk", "-brkint", "-icrnl", "-ixon",
                "-istrip", "-inpck", "-opost", "-icanon", "-isig", "-echo", "-echoe"} <= flags(during), during
        # Stray keys, a line feed and the interrupt key are dropped one a second; only the byte 13 ends
        # the wait, and rx's first CRC request follows.
        pressed = time.monotonic()
        con.send(b"ab\n\x03\r")
        con.expect_exact(b"C")
        assert time.monotonic() - pressed >= 4.0
        assert con.transfer(["sx", "-k", str(bundle)], timeout=60) == 0
        con.expect_exact(SWITCH_BACK.encode())
        assert "speed 9600 baud" in wait_for_settings(rescue_board, r"speed 9600 baud")
        enter_until(con, re.escape(b"Installing Kernel: "), key=b"\r")
        installed = con.expect_exact(b"File processed\r\n")
        # The flash writer's progress, and nothing about the 0x1A padding after the section.
        assert re.fullmatch(rb" {5}(\x08{4}\d{3}%)+\r\n", installed) and b"100%" in installed, installed
        con.expect_exact(PROMPT)
        con.send(b"e")
        con.wait()
    with open(rescue_board.file("flash", "kernel.bin"), "rb") as f:
        # The download is padded to whole blocks: the installer reads the section by its length.
        assert f.read(len(section)) == section


@pytest.mark.needs("desk_only", reason="the desk's rx stand-in removes its file after a failed transfer; "
                                      "busybox's rx keeps it")
def test_x_without_a_file_restores_the_settings_it_found_and_returns_to_the_menu(rescue_board):
    # The console at 4800 bps without ICRNL, and a file left by an earlier download.
    with rescue_board.boot("--program", rescue_board.program("boot-at-4800"), encoding=None, timeout=30) as con:
        con.expect_exact(PROMPT)
        rc, _, err = rescue_board.exec("sh", "-c", "echo stale > /tmp/image")
        assert rc == 0, err
        pressed = time.monotonic()  # the wait for Enter begins after the key
        con.send(b"x")
        con.expect_exact(SWITCH.encode())
        con.expect_exact(FIRST_REMINDER.encode(), timeout=60)
        assert time.monotonic() - pressed >= 11.0  # eleven 1-second polls
        enter_until(con, b"C")
        con.send(CAN_CAN)
        con.expect_exact(SWITCH_BACK.encode())
        back = wait_for_settings(rescue_board, r"speed 4800 baud")
        assert {"speed", "4800", "-icrnl", "icanon", "echo", "isig", "opost"} <= flags(back), back
        # Without ICRNL, Enter stays a carriage return, which does not end the second wait; nor does
        # Ctrl-D, which a canonical line reads as an end of file, not as a hang-up.
        con.send(b"\x04\r")
        assert con.expect_exact([PROMPT, pexpect.TIMEOUT], timeout=2.5) == 1
        con.send(b"\n")
        con.expect_exact(b"Please select one of the following options:")
        con.expect_exact(PROMPT)
        rc, _, _ = rescue_board.exec("ls", "/tmp/image")
        con.send(b"e")
        con.wait()
        text = con.transcript()
    assert rc != 0  # the stale file was removed and nothing replaced it
    assert b"Installing" not in text and b"File processed" not in text


def test_x_on_a_board_without_its_serial_line_reports_it_and_returns_to_the_menu(rescue_board):
    with rescue_board.boot("--program", rescue_board.program("boot-without-ttys0"), encoding=None, timeout=30) as con:
        con.expect_exact(PROMPT)
        con.send(b"x")
        con.expect_exact(b"Running xmodem rescue.....\r\n")
        con.expect_exact(b"Can't open serial port!: No such file or directory\r\n")
        # rx still runs, on the console at its unchanged speed; the operator cancels it.
        con.expect_exact(b"C")
        con.send(CAN_CAN)
        con.expect_exact(b"Please select one of the following options:")
        con.expect_exact(PROMPT)
        con.send(b"e")
        con.wait()
        text = con.transcript()
    assert b"Change the baud rate" not in text


def test_ctrl_t_on_a_terminal_console_uploads_a_file_with_sx(rescue_board, tmp_path):
    section = image(tmp_path, payload(40000, 4), "kernel", "3.1.0.8")
    bundle = tmp_path / "bundle.img"
    bundle.write_bytes(section)
    with rescue_board.boot(terminal=True, timeout=30) as con:
        con.expect_exact("Option? : ")
        con.send("x")
        con.expect_exact(SWITCH)
        enter_until(con, "C")
        con.send("\x14")
        con.expect_exact("file name (empty: cancel): ")
        con.send(str(bundle) + "\r")
        con.expect_exact("[boardsim] upload ended: sx exit status 0", timeout=60)
        con.expect_exact(SWITCH_BACK.rstrip("\n"))  # the terminal adds its own CR
        enter_until(con, re.escape("Installing Kernel: "))
        con.expect_exact("File processed")
        con.expect_exact("Option? : ")
        con.power_off()
        con.wait()
    with open(rescue_board.file("flash", "kernel.bin"), "rb") as f:
        assert f.read(len(section)) == section
