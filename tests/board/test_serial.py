"""The serial line switch and the in-process XMODEM-1K receiver on the simulated board's console, with
lrzsz's sx as the operator's terminal program."""
import hashlib
import os
import random

import pytest

import re

from serial_support import FIRST_REMINDER, SWITCH, SWITCH_BACK, enter_until


def test_twenty_switches_never_lose_an_instruction_line(board):
    with board.boot("--program", board.program("serial-switch"), timeout=20) as con:
        for n in range(1, 21):
            con.expect_exact(SWITCH)
            enter_until(con, re.escape("round %d switched\r\n" % n))
            con.expect_exact(SWITCH_BACK)
            # Enter: with the saved settings back, ICRNL makes it the awaited line feed.
            enter_until(con, re.escape("round %d back\r\n" % n))
        assert con.wait() == 0


def sent_file(tmp_path, size):
    rng = random.Random(size)
    data = bytearray(rng.getrandbits(8) for _ in range(size))
    # XON, XOFF, the interrupt key and the simulator's escape must pass as data.
    data[1:5] = b"\x11\x13\x03\x1d"
    path = tmp_path / "sent"
    path.write_bytes(bytes(data))
    return str(path), bytes(data)


@pytest.mark.parametrize("one_k,size", [(True, 100), (True, 1024), (True, 1025), (True, 300 * 1024 + 77),
                                        (False, 1025), (False, 200 * 1024 + 5)])
def test_xmodem1k_receives_what_sx_sends_padded_to_whole_blocks(board, tmp_path, one_k, size):
    path, data = sent_file(tmp_path, size)
    padded = data + b"\x1a" * (-size % 128)
    with board.boot("--program", board.program("xmodem-receive"), encoding=None, timeout=30) as con:
        con.expect_exact(SWITCH.encode())
        enter_until(con, b"C")  # the receiver's CRC request: the line is in transfer mode
        assert con.transfer(["sx", "-k", path] if one_k else ["sx", path], timeout=120) == 0, con.transfer_log
        con.expect_exact(SWITCH_BACK.encode())
        enter_until(con, b"Xmodem1K result %d, file size %d\r\n" % (len(padded), len(padded)))
        digest = con.expect_exact(b"  /tmp/received")
        assert con.wait() == 0
    assert digest.decode().strip() == hashlib.md5(padded).hexdigest()


def test_xmodem1k_on_a_line_set_to_no_minimum_waits_for_enter_and_receives(board, tmp_path):
    path, data = sent_file(tmp_path, 1025)
    padded = data + b"\x1a" * (-len(data) % 128)
    with board.boot("--program", board.program("xmodem-receive-min0"), encoding=None, timeout=30) as con:
        con.expect_exact(SWITCH.encode())
        # With nothing typed every read brings 0 bytes: the line has not hung up, so the wait goes on.
        con.expect_exact(FIRST_REMINDER.encode(), timeout=20)
        enter_until(con, b"C")
        assert con.transfer(["sx", "-k", path], timeout=60) == 0
        con.expect_exact(SWITCH_BACK.encode())
        enter_until(con, b"Xmodem1K result %d\r\n" % len(padded))
        assert con.wait() == 0
