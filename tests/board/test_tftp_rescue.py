"""The TFTP rescue download (menu key T) on the simulated board: the dialogue, the half-minute bring-up of
eth0, the download from the lab host's tftpd-hpa (BOARD/tftp) and the install; the cable unplugged, no eth0,
the interrupt key. The download attempts on their own (missing file, late file, the interrupt key while tftp
waits) run through <build>/tftp-fetch, which brings eth0 up at once instead of through the dialogue."""
import time

from boot_support import assert_in_order
from fenixsim import board_script
from install_support import EXTRACTING, MENU_PROMPT, SLOT_QUESTION, app_archive, image, slot_file
from mgmt_support import (BOARD_ADDRESS, BRING_UP_TIMEOUT, CONFIGURING, DOTS, FAILED, GW_PROMPT, IP_PROMPT,
                          LAB, LINK_DOWN, MASK_PROMPT, NAME_PROMPT, SERVER_PROMPT, TFTP_HEAD, answer,
                          default_route, interface, interrupt_line_question, network_commands, start_tftp)
from waiting import wait_until_blocked

# Spaces, quotes, a command substitution and semicolons: a shell would run part of it; and a leading dash
# that the client must not take for an option.
ODD_NAME = "-new \"image\" $(reboot); it's; x.img"
INVALID_NAME = "Invalid filename. Try again please"


def rescue_boot(board, *args, timeout=30):
    board.env("diagnostics=rescue")
    return board.boot(*args, timeout=timeout)


def tftp_argv(name, server=LAB):
    return ["exec", "tftp", "-g", "-r", name, "-l", "/tmp/image", server]


def test_a_bundle_with_an_odd_name_is_fetched_with_fixed_addresses_and_installed(board, tmp_path):
    app = image(tmp_path, app_archive("tftp installed"), "app", "3.0.0.1")
    board.put_tftp(ODD_NAME, app)
    with rescue_boot(board) as con:
        start_tftp(con, netmask="255.255.255.0", gateway=LAB)
        answer(con, NAME_PROMPT, ODD_NAME)
        con.expect_exact(DOTS.replace("\n", "\r\n"), timeout=BRING_UP_TIMEOUT)
        con.expect_exact(SLOT_QUESTION)
        # While the installer waits: what the commands left on the board's eth0.
        assert interface(board)[:2] == (BOARD_ADDRESS, "255.255.255.0")
        assert default_route(board) == (LAB, "eth0")
        con.sendline("2")
        con.expect_exact(MENU_PROMPT)
        text = con.transcript()
    assert slot_file(board, 2) == app
    assert board.vpd_get(256) == 2
    assert_in_order(text, NAME_PROMPT + ODD_NAME + "\n", "\tNetmask    : 255.255.255.0\n",
                    "\tGateway    : 10.200.0.1\n", DOTS,
                    "Installing image %s from TFTP server %s\n" % (ODD_NAME, LAB), EXTRACTING,
                    "Installing Application: " + SLOT_QUESTION + "2\n")
    assert network_commands(board) == [
        ["sh", "-c", "ifconfig eth0 10.200.0.9\n"], ["sh", "-c", "ifconfig eth0 down\n"],
        ["sh", "-c", "ifconfig eth0 netmask 255.255.255.0\n"], ["sh", "-c", "ifconfig eth0 up\n"],
        ["sh", "-c", "route add default gw 10.200.0.1\n"], tftp_argv(ODD_NAME)]
    # The name reached tftp as one argument and no shell ever saw it.
    assert not any("$(reboot)" in c[2] or "it's" in c[2] for c in board.commands() if c[0] == "sh")


def test_cable_unplugged_ends_after_the_pauses_and_the_menu_returns(board):
    with rescue_boot(board, "--no-link") as con:
        start_tftp(con)
        # Q and one-character names are no names; qq is one.
        for name in ("Q", "x", ""):
            answer(con, NAME_PROMPT, name)
            con.expect_exact(INVALID_NAME)
        answer(con, NAME_PROMPT, "qq")
        start = time.monotonic()
        con.expect_exact(LINK_DOWN, timeout=BRING_UP_TIMEOUT)
        waited = time.monotonic() - start
        con.expect_exact(MENU_PROMPT)
        text = con.transcript()
    assert waited >= 26
    assert text.split(NAME_PROMPT + "qq\n", 1)[1].startswith(DOTS + LINK_DOWN + "\nPlease select")
    assert "Installing image" not in text
    assert network_commands(board) == [["sh", "-c", "ifconfig eth0 10.200.0.9\n"]]


def test_without_eth0_the_link_test_says_so_before_quitting(board):
    board.env("diagnostics=rescue")
    with board.boot("--program", board.program("without-eth0")) as con:
        start_tftp(con, program="without-eth0")
        answer(con, NAME_PROMPT, "bundle.img", "without-eth0")
        con.expect_exact(LINK_DOWN, timeout=BRING_UP_TIMEOUT)
        con.expect_exact(MENU_PROMPT)
        text = con.transcript()
    assert DOTS + "Open Interface eth0 error.\n" + LINK_DOWN + "\n" in text
    assert "Installing image" not in text


def test_interrupt_during_the_dots_lets_them_finish_and_starts_no_attempt(board, tmp_path):
    board.put_tftp("bundle.img", image(tmp_path, app_archive("never"), "app"))
    with rescue_boot(board) as con:
        start_tftp(con)
        answer(con, NAME_PROMPT, "bundle.img")
        con.expect_exact(CONFIGURING + ".....", timeout=BRING_UP_TIMEOUT)
        con.interrupt()
        con.expect_exact(MENU_PROMPT, timeout=BRING_UP_TIMEOUT)
        text = con.transcript()
    # The terminal echoes the interrupt key as ^C among the dots.
    line = text.split(CONFIGURING, 1)[1].split("\n", 1)[0]
    assert line.replace("^C", "") == "." * 20
    assert "Installing image" not in text
    assert not [c for c in board.commands() if c[0] == "exec"]


def test_q_at_each_question_ends_the_download_with_nothing_run(board):
    with rescue_boot(board) as con:
        for prompts in ([IP_PROMPT], [IP_PROMPT, MASK_PROMPT], [IP_PROMPT, MASK_PROMPT, GW_PROMPT],
                        [IP_PROMPT, MASK_PROMPT, GW_PROMPT, SERVER_PROMPT]):
            con.expect_exact(MENU_PROMPT)
            con.send("T")
            con.expect_exact(TFTP_HEAD)
            for p in prompts[:-1]:
                answer(con, p, "10.200.0.9" if p != MASK_PROMPT else "")
            answer(con, prompts[-1], "q")
        start_tftp(con)
        answer(con, NAME_PROMPT, "q")
        con.expect_exact(MENU_PROMPT)
        text = con.transcript()
    assert text.count(TFTP_HEAD) == 5 and text.count("Please select") == 6
    assert network_commands(board) == []


def test_interrupt_at_the_address_question_ends_the_run_right_after_the_file_name(board):
    with rescue_boot(board) as con:
        con.expect_exact(MENU_PROMPT)
        con.send("T")
        con.expect_exact(IP_PROMPT)
        mark = interrupt_line_question(con)
        con.sendline(BOARD_ADDRESS)
        answer(con, MASK_PROMPT, "")
        answer(con, GW_PROMPT, "")
        answer(con, SERVER_PROMPT, LAB)
        answer(con, NAME_PROMPT, "bundle.img")
        con.expect_exact(MENU_PROMPT, timeout=5)
        text = con.transcript()
    # The question went on after the interrupt and took the address.
    assert IP_PROMPT + mark + BOARD_ADDRESS + "\n" in text
    assert NAME_PROMPT + "bundle.img\nPlease select" in text
    assert CONFIGURING not in text
    assert network_commands(board) == []


def fetch(board, tmp_path, *args, prepare="", timeout=60):
    """tftp-fetch SERVER NAME [OLD] on the board's console, started from /user by a script that mounts it
    and first runs the shell lines prepare."""
    with open(board.program("tftp-fetch"), "rb") as f:
        board.put_user("tftp-fetch", f.read(), 0o755)
    prog = board_script(tmp_path, "/bin/mount -o sync -t jffs2 /dev/mtd-user /user\n" + prepare +
                        "exec /user/tftp-fetch %s\n" % " ".join(args))
    return board.boot("--program", prog, timeout=timeout)


def test_missing_file_three_attempts_then_failure_and_no_older_image_installed(board, tmp_path):
    old = image(tmp_path, app_archive("old download"), "app", "1.0.0.9")
    board.put_user("old.img", old)
    with fetch(board, tmp_path, LAB, "missing.img", "/user/old.img") as con:
        con.expect_exact("ready")
        seen = []
        for n in (1, 2, 3):
            con.expect_exact("Installing image missing.img from TFTP server 10.200.0.1\r\n")
            con.expect_exact("Attempt %d/3 of tftp timed out\r\n" % n)
            seen.append(time.monotonic())
        con.expect_exact(FAILED, timeout=30)
        con.expect_exact("tftp_fetch returned 0")
        con.wait()
        text = con.transcript()
    # A 3-second pause after each attempt (the lines are seen a little after they are written).
    gaps = [b - a for a, b in zip(seen, seen[1:])]
    assert all(g >= 2.5 for g in gaps), gaps
    assert EXTRACTING not in text and slot_file(board, 1) is None and slot_file(board, 2) is None
    assert [c for c in board.commands() if c[0] == "exec"] == [tftp_argv("missing.img")] * 3


def test_interrupt_during_the_pause_after_an_attempt_ends_the_download(board, tmp_path):
    with fetch(board, tmp_path, LAB, "missing.img") as con:
        con.expect_exact("Attempt 1/3 of tftp timed out\r\n")
        con.interrupt()
        con.expect_exact("tftp_fetch returned 0", timeout=10)
        con.wait()
        text = con.transcript()
    assert text.count("Installing image") == 1 and FAILED not in text
    assert [c for c in board.commands() if c[0] == "exec"] == [tftp_argv("missing.img")]


def test_an_earlier_download_that_cannot_be_removed_stops_the_download(board, tmp_path):
    board.put_tftp("bundle.img", image(tmp_path, app_archive("never"), "app"))
    with fetch(board, tmp_path, LAB, "bundle.img", prepare="mkdir /tmp/image\n") as con:
        con.expect_exact("ready")
        con.expect_exact("Cannot remove /tmp/image: Is a directory\r\n")
        con.expect_exact("tftp_fetch returned 0")
        con.wait()
        text = con.transcript()
    assert "Installing image" not in text and EXTRACTING not in text
    assert not [c for c in board.commands() if c[0] == "exec"]


def test_a_file_that_appears_after_the_first_attempt_is_installed_at_once(board, tmp_path):
    app = image(tmp_path, app_archive("late"), "app", "2.0.0.2")
    with fetch(board, tmp_path, LAB, "late.img") as con:
        con.expect_exact("Attempt 1/3 of tftp timed out")
        board.put_tftp("late.img", app)
        con.expect_exact("Installing image late.img")
        fetched = time.monotonic()
        con.expect_exact(SLOT_QUESTION)
        asked = time.monotonic()
        con.sendline("1")
        con.expect_exact("tftp_fetch returned 1")
        con.wait()
        text = con.transcript()
    # No 3-second pause after the attempt that worked: the question came before one could have ended.
    assert asked - fetched < 3
    assert "Attempt 2/3" not in text
    assert slot_file(board, 1) == app


def test_interrupt_while_tftp_waits_reaches_only_the_client(board, tmp_path):
    # Nobody answers at 10.200.0.50: busybox tftp would wait about 13 s before giving up.
    with fetch(board, tmp_path, "10.200.0.50", "bundle.img") as con:
        con.expect_exact("Installing image bundle.img from TFTP server 10.200.0.50")
        started = time.monotonic()
        wait_until_blocked(con, "poll", name="tftp")  # the client waits for the server's answer
        con.interrupt()
        con.expect_exact("Attempt 1/3 of tftp timed out", timeout=30)
        # tftp alone would have waited on for about 13 s after its start.
        assert time.monotonic() - started < 10
        con.expect_exact("Installing image bundle.img from TFTP server 10.200.0.50", timeout=30)
        text = con.transcript()
    assert "tftp_fetch returned" not in text
