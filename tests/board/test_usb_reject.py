"""The list of USB images booted before, and the timed yes/no question, on the simulated board: through the
boot of a listed stick image on the console, and through reject-probe (the list's calls inside the board)."""
import os
import subprocess
import time

import pytest

from boot_support import NORMAL_END, app_archive, assert_in_order, boot_through, put_app_slot, section
from fenixsim import BOARDSIM, PYTHON, boardsim_env, build_file
from install_support import stick
from rescue_support import CONFIRM, rescue_partition
from usb_support import (OS_IMAGE, STICK_BOOT, STICK_QUESTION, TIMEOUT, USB_FAILED, app_image,
                         list_by_hand, md5, rejected, timed, usb_on)
from waiting import wait_until_blocked

PROBE = build_file("reject-probe")
SLOT_BOOT = USB_FAILED + "Booting image '1'\n"
STICK_RUNS = "Continuing to load USB image...\n"


@pytest.fixture
def listed_stick(board, tmp_path):
    """A board set to boot USB with slot 1 ready, and a stick whose image is already on the list."""
    usb_on(board)
    put_app_slot(board, tmp_path, 1, "slot1")
    os_image = app_image(tmp_path, "stick")
    list_by_hand(board, os_image)
    return stick(tmp_path, {OS_IMAGE: os_image})


# The question on the board's console, which is in line mode: input is seen only when a line is ended, the
# first byte of the line decides, and every other byte shows "(y/n) " again with a fresh 5-second wait.
# keys: what the operator types once the question shows; echo: what the console shows from the question on.
QUESTION_CASES = [
    ("y", "y\r", "y\n" + STICK_RUNS, "APP stick running"),
    ("n", "n\r", "n\n" + SLOT_BOOT, "APP slot1 running"),
    ("Y-then-newline", "Y\r", "Y\n(y/n) (y/n) " + TIMEOUT + SLOT_BOOT, "APP slot1 running"),
    ("y-without-enter", "y", "y" + TIMEOUT + SLOT_BOOT, "APP slot1 running"),
    ("nothing", "", TIMEOUT + SLOT_BOOT, "APP slot1 running"),
]


@pytest.mark.parametrize("keys, echo, runs", [c[1:] for c in QUESTION_CASES], ids=[c[0] for c in QUESTION_CASES])
def test_the_question_about_a_listed_stick_image(board, listed_stick, keys, echo, runs):
    with board.boot("--usb", listed_stick) as con:
        asked = timed(con, STICK_QUESTION)
        sent = time.monotonic()
        con.send(keys)
        answered = timed(con, TIMEOUT, timeout=30) if TIMEOUT in echo else None
        con.wait()
    text = con.transcript()
    assert_in_order(text, STICK_BOOT, STICK_QUESTION + echo, runs, NORMAL_END)
    if answered:
        # The wait runs from the last "(y/n) ": from the question, or from the line that asked again, which
        # the keys sent brought.
        assert answered - (sent if "(y/n) (y/n)" in echo else asked) >= 4.5
    assert board.vpd_get(314) == (3 if runs == "APP stick running" else 1)


def test_ctrl_d_at_the_question_asks_again_with_a_fresh_wait(board, listed_stick):
    with board.boot("--usb", listed_stick) as con:
        timed(con, STICK_QUESTION)
        sent = time.monotonic()
        con.send("\x04")  # the terminal's end-of-file key: an empty line for the reader, the console goes on
        timed(con, "(y/n) ")
        answered = timed(con, TIMEOUT, timeout=30)
        con.wait()
    assert answered - sent >= 5  # the fresh wait starts after the key
    assert_in_order(con.transcript(), STICK_QUESTION, "(y/n) ", TIMEOUT + SLOT_BOOT, "APP slot1 running")


def test_the_interrupt_key_at_the_question_answers_no_at_once(board, listed_stick):
    with board.boot("--usb", listed_stick) as con:
        timed(con, STICK_QUESTION)
        # Once the wait has begun: a key before it would only raise the flag.
        wait_until_blocked(con, "poll")
        pressed = time.monotonic()
        con.interrupt()
        answered = timed(con, TIMEOUT, timeout=30)
        con.wait()
    # The wait had begun before the key and would have ended 5 s after its start: an answer within 4 s of
    # the key came from the key.
    assert answered - pressed < 4
    assert_in_order(con.transcript(), STICK_QUESTION, TIMEOUT + SLOT_BOOT, "APP slot1 running", NORMAL_END)


def probe(board, tmp_path, *steps, files=None, stdin=b""):
    """reject-probe STEPS inside the board with a stick of `files` ({name: bytes, or None for a directory});
    its standard input is a pipe that holds `stdin` and is then closed, or /dev/null when stdin is None.
    (status, stdout, stderr) as text."""
    usb = tmp_path / "probe-usb"
    usb.mkdir(exist_ok=True)
    for name, data in (files or {}).items():
        if data is None:
            (usb / name).mkdir()
        else:
            (usb / name).write_bytes(data)
    feed = dict(stdin=subprocess.DEVNULL) if stdin is None else dict(input=stdin)
    done = subprocess.run([PYTHON, BOARDSIM, "exec", "--usb", str(usb), board.path, "--", PROBE, *steps],
                          capture_output=True, timeout=120, env=boardsim_env(), **feed)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def digest_line(name):
    """The command line that has md5sum digest a file of the stick."""
    return "/bin/busybox md5sum /mnt/usb/%s > /tmp/img_md5string" % name


@pytest.mark.needs("host_progs")
def test_digests_agree_with_an_independent_md5(board, tmp_path):
    files = {"empty": b"", "one": b"\x00", "text": b"VELA512\n" * 1000, "large": os.urandom(3 * 1024 * 1024 + 7)}
    steps = []
    for name in files:
        steps += ["digest", "/mnt/usb/" + name]
    rc, out, err = probe(board, tmp_path, *steps, files=files)
    assert rc == 0, err
    assert out.splitlines() == ["digest 1 " + md5(data) for data in files.values()]


@pytest.mark.needs("host_progs")
def test_the_list_keys_on_content_and_adding_a_listed_image_changes_nothing(board, tmp_path):
    data = b"USB image content"
    files = {"a.img": data, "copy.img": data, "other.img": data + b"!"}
    rc, out, err = probe(board, tmp_path, "listed", "/mnt/usb/a.img", "add", "/mnt/usb/a.img",
                         "listed", "/mnt/usb/a.img", "listed", "/mnt/usb/copy.img", "listed", "/mnt/usb/other.img",
                         files=files)
    assert out.splitlines() == ["listed 0", "added", "listed 1", "listed 1", "listed 0"], err
    assert rejected(board) == [md5(data)]
    entry = os.path.join(board.user, "images", "rejected", md5(data))
    assert os.path.getsize(entry) == 0
    assert [c[2] for c in board.commands()] == [
        digest_line("a.img"), digest_line("a.img"), "mkdir -p /user/images/rejected",
        "touch /user/images/rejected/" + md5(data), digest_line("a.img"), digest_line("copy.img"),
        digest_line("other.img")]

    # Adding the same content again, under another name, runs no command but the digest's: the entry keeps
    # its old time, which a touch would have renewed.
    os.utime(entry, (946684800, 946684800))
    before = len(board.commands())
    rc, out, err = probe(board, tmp_path, "add", "/mnt/usb/copy.img", "listed", "/mnt/usb/copy.img")
    assert out.splitlines() == ["added", "listed 1"], err
    assert rejected(board) == [md5(data)]
    assert os.stat(entry).st_mtime == 946684800
    assert board.commands()[before:] == [["sh", "-c", digest_line("copy.img")]] * 2


@pytest.mark.needs("host_progs")
def test_an_unreadable_image_gives_the_warnings_and_no_entry(board, tmp_path):
    rc, out, err = probe(board, tmp_path, "add", "/mnt/usb/dir.img", "listed", "/mnt/usb/dir.img",
                         "add", "/mnt/usb/missing.img", files={"dir.img": None})
    assert out.splitlines() == ["Warning: Cannot add image to rejected list!", "added",
                                "Warning: Cannot determine if image is in rejected list!", "listed 0",
                                "Warning: Cannot add image to rejected list!", "added"]
    assert rejected(board) is None


@pytest.mark.needs("host_progs")
def test_a_digest_is_not_taken_from_an_earlier_image_when_the_shell_cannot_start(board, tmp_path):
    rc, out, err = probe(board, tmp_path, "digest", "/mnt/usb/a", "no-shell", "-", "digest", "/mnt/usb/b",
                         "add", "/mnt/usb/b", files={"a": b"first", "b": b"second"})
    assert out.splitlines() == ["digest 1 " + md5(b"first"), "digest 0",
                                "Warning: Cannot add image to rejected list!", "added"], err
    assert rejected(board) is None


def test_a_stick_image_that_cannot_be_read_is_not_listed_and_the_slot_boots(board, tmp_path):
    usb_on(board)
    put_app_slot(board, tmp_path, 1, "slot1")
    usb = tmp_path / "usb"
    (usb / OS_IMAGE).mkdir(parents=True)  # root reads any file whatever its mode: a directory cannot be read
    text, _ = boot_through(board, "--usb", str(usb))
    assert_in_order(text, STICK_BOOT, "Warning: Cannot determine if image is in rejected list!\n",
                    "Warning: Cannot add image to rejected list!\n",
                    "Error: USB image corrupted or belongs to another switch type.\n", SLOT_BOOT,
                    "APP slot1 running")
    assert rejected(board) is None


# A console that has ended never answers: the question answers no once instead of asking without end.
# Input that arrived before the end is still read.
ENDED_CASES = [
    ("dev-null", None, "Q? (y/n) " + TIMEOUT + "answer 0\n"),
    ("closed-pipe", b"", "Q? (y/n) " + TIMEOUT + "answer 0\n"),
    ("y-then-end", b"y", "Q? (y/n) answer 1\n"),
    ("n-then-end", b"n", "Q? (y/n) answer 0\n"),
    ("Y-then-end", b"Y", "Q? (y/n) (y/n) " + TIMEOUT + "answer 0\n"),
]


@pytest.mark.parametrize("stdin, shown", [c[1:] for c in ENDED_CASES], ids=[c[0] for c in ENDED_CASES])
def test_the_question_on_a_console_that_has_ended(board, tmp_path, stdin, shown):
    rc, out, err = probe(board, tmp_path, "ask", "Q? ", stdin=stdin)
    assert out == shown, err


def test_the_wipe_clears_the_list_and_the_stick_image_boots_without_a_question(board, tmp_path):
    usb_on(board)
    put_app_slot(board, tmp_path, 1, "slot1")
    os_image = app_image(tmp_path, "stick")
    list_by_hand(board, os_image)
    board.env("diagnostics=diags")
    rescue_partition(board, section(tmp_path, app_archive(None, diags="rescue-diags"), type_="diags"))
    with board.boot() as con:
        con.expect_exact(CONFIRM)
        con.send("y")
        con.wait()
    assert "Erasing filesystem" in con.transcript()
    assert rejected(board) is None

    board.env()
    put_app_slot(board, tmp_path, 1, "slot1")
    text, _ = boot_through(board, "--usb", stick(tmp_path, {OS_IMAGE: os_image}))
    assert "rejected list" not in text
    assert_in_order(text, STICK_BOOT, "APP stick running")
    assert rejected(board) == [md5(os_image)]
