"""The USB stick: its files on /mnt/usb and the readiness marker /tmp/usb, which the system's hot-plug
handling creates after --usb-ready-after seconds, or never."""
import re

import pytest

from fenixsim import board_script

WATCH = """ls /mnt/usb
start=$(cut -d' ' -f1 /proc/uptime)
i=0
while [ ! -e /tmp/usb ] && [ $i -lt %d ]; do sleep 0.1; i=$((i + 1)); done
now=$(cut -d' ' -f1 /proc/uptime)
[ -e /tmp/usb ] && echo "ready after $start $now" || echo "not ready"
"""


def ready_after(text):
    start, now = map(float, re.search(r"ready after (\S+) (\S+)", text).groups())
    return now - start


def test_the_stick_is_on_mnt_usb_and_ready_at_once_by_default(board, tmp_path):
    stick = tmp_path / "stick"
    stick.mkdir()
    (stick / "VELA512_OS.img").write_bytes(b"image")
    with board.boot("--program", board_script(tmp_path, WATCH % 50), "--usb", str(stick)) as con:
        con.wait()
    text = con.transcript()
    assert "VELA512_OS.img\n" in text
    assert ready_after(text) < 0.5


@pytest.mark.needs("desk_only", reason="the e500 kernel's USB enumeration and mount come on top of the time given")
def test_the_stick_becomes_ready_after_the_given_time(board, tmp_path):
    stick = tmp_path / "stick"
    stick.mkdir()
    with board.boot("--program", board_script(tmp_path, WATCH % 80), "--usb", str(stick),
                    "--usb-ready-after", "2.5") as con:
        con.wait()
    assert 2.0 < ready_after(con.transcript()) < 3.5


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
