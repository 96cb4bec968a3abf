"""Installs through the real drivers of the e500 machine: the TFTP rescue into the kernel partition (block2mtd)
and slot 2 (the kernel's jffs2), the XMODEM download with lrzsz's sx over the 8250 UART (the plain console
and boardsim's Ctrl-T), and the rescue menu's filesystem wipe of the user partition."""
import random
import re

from boot_support import assert_in_order, put_app_slot
from e500_support import boot, device_errors, needs_e500
from install_support import MENU_PROMPT, SLOT_QUESTION, app_archive, image, payload, slot_file
from mgmt_support import BRING_UP_TIMEOUT, DOTS, LAB, NAME_PROMPT, answer, start_tftp
from rescue_support import CONFIRM
from serial_support import SWITCH, SWITCH_BACK, enter_until

pytestmark = needs_e500

ERASE = 65536


def old_kernel(board):
    """The kernel partition full of old bytes (none erased)."""
    old = random.Random(20).randbytes(len(board.flash("kernel")))
    with open(board.file("flash", "kernel.bin"), "wb") as f:
        f.write(old)
    return old


def rescue_board(board, tmp_path):
    board.env("diagnostics=rescue")
    put_app_slot(board, tmp_path, 1, "slot1")
    board.vpd_set(256, 1)
    return board


def line_settings(board):
    rc, out, err = board.exec("stty", "-F", "/dev/ttyS0", "-a")
    assert rc == 0, err
    return out


def test_tftp_rescue_installs_kernel_and_slot_two_and_the_next_boot_runs_it(board, tmp_path):
    rescue_board(board, tmp_path)
    old = old_kernel(board)
    # Three erase blocks, the last one partly.
    kernel = image(tmp_path, payload(2 * ERASE + 20000, 3), "kernel", "4.0.0.1")
    assert 2 * ERASE < len(kernel) < 3 * ERASE
    app = image(tmp_path, app_archive("tftp e500"), "app", "4.0.0.2")
    board.put_tftp("bundle.img", kernel + app)
    with boot(board, "--boots", "2", timeout=60) as con:
        start_tftp(con, netmask="255.255.255.0", gateway=LAB)
        answer(con, NAME_PROMPT, "bundle.img")
        con.expect_exact(DOTS.replace("\n", "\r\n"), timeout=BRING_UP_TIMEOUT)
        con.expect_exact(SLOT_QUESTION)
        con.sendline("2")
        con.expect_exact(MENU_PROMPT)
        con.send("R")
        con.expect_exact("[boardsim] power on: boot 2 of 2")
        con.expect_exact(MENU_PROMPT)
        con.send("e")
        con.expect_exact("APP tftp e500 running")
        assert con.wait() == 0
    text = con.transcript()
    assert_in_order(text, "Installing image bundle.img from TFTP server %s\n" % LAB, "Installing Kernel: ",
                    "Installing Application: " + SLOT_QUESTION + "2\n", "[boardsim] reboot requested",
                    "[boardsim] power on: boot 2 of 2", "Booting image '2'\n", "APP tftp e500 running")
    assert device_errors(text) == []
    flash = board.flash("kernel")
    assert flash[:len(kernel)] == kernel
    assert flash[len(kernel):] == old[len(kernel):]
    assert slot_file(board, 2) == app
    assert board.vpd_get(256) == 2


def xmodem_section(tmp_path, seed):
    section = image(tmp_path, payload(60000, seed), "kernel", "4.1.0.%d" % seed)
    bundle = tmp_path / ("bundle%d.img" % seed)
    bundle.write_bytes(section)
    return section, bundle


def test_xmodem_with_sx_on_the_plain_console_and_the_line_back_at_its_settings(board, tmp_path):
    rescue_board(board, tmp_path)
    section, bundle = xmodem_section(tmp_path, 5)
    with boot(board, encoding=None, timeout=60) as con:
        con.expect_exact(MENU_PROMPT.encode())
        before = line_settings(board)
        con.send(b"x")
        con.expect_exact(SWITCH.encode())
        during = line_settings(board)
        assert {"115200", "cs8", "-icanon", "-echo", "-opost", "-isig"} <= set(during.replace(";", " ").split())
        enter_until(con, b"C")
        assert con.transfer(["sx", "-k", str(bundle)], timeout=90) == 0
        con.expect_exact(SWITCH_BACK.encode())
        enter_until(con, re.escape(b"Installing Kernel: "), key=b"\r")
        con.expect_exact(b"File processed\r\n")
        con.expect_exact(MENU_PROMPT.encode())
        after = line_settings(board)
        con.send(b"e")
        con.wait()
    assert after == before
    assert "speed 9600 baud" in after
    assert board.flash("kernel")[:len(section)] == section
    assert device_errors(con.transcript().decode(errors="replace")) == []


def test_xmodem_by_ctrl_t_on_a_terminal_console(board, tmp_path):
    rescue_board(board, tmp_path)
    section, bundle = xmodem_section(tmp_path, 6)
    with boot(board, terminal=True, timeout=60) as con:
        con.expect_exact(MENU_PROMPT)
        con.send("x")
        con.expect_exact(SWITCH)
        enter_until(con, "C")
        con.send("\x14")
        con.expect_exact("file name (empty: cancel): ")
        con.send(str(bundle) + "\r")
        con.expect_exact("[boardsim] upload ended: sx exit status 0", timeout=90)
        con.expect_exact(SWITCH_BACK.rstrip("\n"))
        enter_until(con, re.escape("Installing Kernel: "))
        con.expect_exact("File processed")
        con.expect_exact(MENU_PROMPT)
        con.power_off()
        con.wait()
    assert board.flash("kernel")[:len(section)] == section


def test_the_wipe_erases_the_real_user_partition_and_an_empty_jffs2_is_mounted(board, tmp_path):
    rescue_board(board, tmp_path)
    marker = b"wiped-away-%d" % random.Random(7).getrandbits(64)
    board.put_user("config/keys", marker)
    with boot(board, timeout=60) as con:
        con.expect_exact(MENU_PROMPT)
        con.send("d")
        con.expect_exact(CONFIRM)
        con.send("y")
        con.expect_exact(MENU_PROMPT, timeout=60)
        rc, out, err = board.exec("sh", "-c", "ls -A /user; grep ' /user ' /proc/mounts")
        con.power_off()
        con.wait()
    text = con.transcript()
    assert_in_order(text, "unmount filesystem\n", "\nErasing filesystem for clean install\n", "Mounting...\n",
                    "creating default filesystem\n")
    assert device_errors(text) == []
    assert rc == 0, err
    assert out.split("\n")[0] == "images" and "/dev/mtd-user /user jffs2" in out
    assert marker not in board.flash("user-char")
    assert sorted(p.name for p in (tmp_path / "board" / "user").iterdir()) == ["images"]
