"""The USB stick: its files on /mnt/usb and the readiness marker /tmp/usb, which the system's hot-plug
handling creates after --usb-ready-after seconds, or never."""
import re
import time

import pytest

from fenixsim import board_script

# Looks for the marker every 0.1 s, at most N times; says after how many looks it was there.
WATCH = """ls /mnt/usb
i=0
while [ ! -e /tmp/usb ] && [ $i -lt %d ]; do sleep 0.1; i=$((i + 1)); done
[ -e /tmp/usb ] && echo "ready after $i looks" || echo "not ready"
"""


def looks_before_ready(text):
    return int(re.search(r"ready after (\d+) looks", text).group(1))


def test_the_stick_is_on_mnt_usb_and_ready_at_once_by_default(board, tmp_path):
    stick = tmp_path / "stick"
    stick.mkdir()
    (stick / "VELA512_OS.img").write_bytes(b"image")
    with board.boot("--program", board_script(tmp_path, WATCH % 50), "--usb", str(stick)) as con:
        con.wait()
    text = con.transcript()
    assert "VELA512_OS.img\n" in text
    assert looks_before_ready(text) == 0  # there before the program started


@pytest.mark.needs("desk_only", reason="the e500 kernel's USB enumeration and mount come on top of the time given")
def test_the_stick_becomes_ready_after_the_given_time(board, tmp_path):
    stick = tmp_path / "stick"
    stick.mkdir()
    powered = time.monotonic()
    with board.boot("--program", board_script(tmp_path, WATCH % 150), "--usb", str(stick),
                    "--usb-ready-after", "2.5") as con:
        con.expect("ready after")
        seen = time.monotonic()
        con.wait()
    # Not there when the program started, there within its 15 s of looking, and never before 2.5 s after
    # the power-on.
    assert looks_before_ready(con.transcript()) > 0
    assert seen - powered >= 2.5


@pytest.mark.needs("desk_only", reason="the e500 machine plugs no stick at all for --usb-never-ready")
def test_a_stick_that_never_becomes_ready(board, tmp_path):
    stick = tmp_path / "stick"
    stick.mkdir()
    (stick / "VELA512_Boot.img").write_bytes(b"boot")
    with board.boot("--program", board_script(tmp_path, WATCH % 30), "--usb", str(stick),
                    "--usb-never-ready") as con:
        con.wait()
    assert "VELA512_Boot.img\nnot ready\n" in con.transcript()


def test_without_a_stick_mnt_usb_is_empty_and_never_ready(board, tmp_path):
    with board.boot("--program", board_script(tmp_path, WATCH % 10)) as con:
        con.wait()
    assert "[boardsim] power on: boot 1 of 1\nnot ready\n" in con.transcript()


def test_the_ready_options_are_exclusive_and_the_stick_must_be_a_directory(board, tmp_path):
    with board.boot("--usb", str(tmp_path), "--usb-ready-after", "1", "--usb-never-ready") as con:
        assert con.wait() == 2
    with board.boot("--program", "/bin/sh", "--usb", str(tmp_path / "none")) as con:
        assert con.wait() == 2
    assert "not a directory" in con.transcript()
