"""The PowerPC board program on the e500 machine (QEMU's ppce500, a real kernel): the slot boot through the
real EEPROM and jffs2 user partition, the fallback, the boot environment from the real ubootenv partition,
the simulator's lines and exit statuses around reboots, and `boardsim exec` on the board."""
import os
import time

import pytest

from boot_support import RESET_END, app_archive, assert_in_order, corrupt, put_app_slot, put_slot, section
from e500_support import MACHINE, boot, device_errors, kernel_log, needs_e500
from fenixsim import board_script

pytestmark = needs_e500

MENU_PROMPT = "Option? : "


def boot_through(board, *args, timeout=60):
    started = time.monotonic()
    with boot(board, *args, timeout=timeout) as con:
        status = con.wait()
    return con.transcript(), status, time.monotonic() - started


def test_slot_two_selected_boots_image_two_and_stores_the_booted_image(board, tmp_path):
    put_app_slot(board, tmp_path, 1, "slot1")
    put_app_slot(board, tmp_path, 2, "slot2")
    board.vpd_set(256, 2)
    with boot(board) as con:
        con.wait()
    text = con.transcript()
    assert_in_order(text, "Booting image '2'\n", "APP slot2 running\n", "[boardsim] boot 1 ended: exit status 0\n")
    assert device_errors(text) == []
    # The byte went through the kernel's i2c-dev and QEMU's at24c into eeprom.bin.
    assert board.vpd_get(314) == 2
    # The program's own mount of the user partition, a real jffs2, and the switch around every EEPROM access.
    assert ["sh", "-c", "/bin/mount -o sync -t jffs2 /dev/mtd-user /user"] in board.commands()
    # The store of the booted image, the last I2C transfers of the boot: the switch around the EEPROM write.
    assert board.log("i2c")[-6:] == ["1 slave 0x70", "1 write 0x70 01", "1 slave 0x52", "1 write 0x52 01 3a 02",
                                     "1 slave 0x70", "1 write 0x70 00"]
    assert "block2mtd: mtd6: [user-char] erase_size = 64KiB [65536]" in kernel_log(board)


def test_a_corrupt_slot_two_falls_back_to_slot_one(board, tmp_path):
    put_app_slot(board, tmp_path, 1, "slot1")
    put_slot(board, 2, corrupt(section(tmp_path, app_archive("slot2"))))
    board.vpd_set(256, 2)
    text, status, _ = boot_through(board)
    assert status == 0
    assert_in_order(text, "Booting image '2'\n", "Image2 CRC failed, trying Image1 now.\n", "Booting image '1'\n",
                    "APP slot1 running")
    assert device_errors(text) == []
    assert board.vpd_get(314) == 1


def test_rescue_from_the_real_boot_environment_partition(board, tmp_path):
    board.env("diagnostics=rescue")
    put_app_slot(board, tmp_path, 1, "slot1")
    with boot(board) as con:
        before = con.expect_exact(MENU_PROMPT)
        con.send("e")
        con.wait()
    assert "Entering Rescue Mode.\r\n" in before and "Booting image" not in before
    assert_in_order(con.transcript(), "Option? : e\n", "Booting image '1'\n", "APP slot1 running")
    assert device_errors(con.transcript()) == []


def test_both_slots_corrupt_reboot_with_the_desk_machines_lines_and_status(board, tmp_path):
    put_slot(board, 1, corrupt(section(tmp_path, app_archive("slot1"))))
    put_slot(board, 2, corrupt(section(tmp_path, app_archive("slot2"))))
    text, status, _ = boot_through(board)
    assert_in_order(text, "Both image1 and image2 failed.\n", "[boardsim] reboot requested", RESET_END,
                    "[boardsim] no boots left (--boots 1): staying off")
    assert status == 3


def test_reboots_keep_flash_eeprom_and_user(board, tmp_path):
    script = board_script(tmp_path, "mount -t jffs2 /dev/mtd-user /user\n"
                                    'n=$(cat /user/count 2>/dev/null || echo 0)\n'
                                    'echo "count $n"; echo $((n + 1)) > /user/count\n'
                                    "reboot\n")
    board.put_user("count", "5\n")
    with boot(board, "--program", script, "--boots", "3", timeout=90) as con:
        status = con.wait()
    text = con.transcript()
    assert_in_order(text, "[boardsim] power on: boot 1 of 3", "count 5", "[boardsim] reboot requested",
                    "[boardsim] power on: boot 2 of 3", "count 6", "[boardsim] power on: boot 3 of 3", "count 7",
                    "[boardsim] no boots left (--boots 3): staying off")
    assert status == 3
    # /user after the last power-off, read back from the kernel's jffs2 on the user partition.
    with open(os.path.join(board.user, "count")) as f:
        assert f.read() == "8\n"


def test_the_reboot_grace_ends_in_a_power_cycle(board, tmp_path):
    script = board_script(tmp_path, "reboot; trap '' TERM; while :; do sleep 1; done\n")
    started = time.monotonic()
    text, status, _ = boot_through(board, "--program", script, timeout=60)
    assert "[boardsim] the program is still running 10 s after the reboot request: power cycle" in text
    assert time.monotonic() - started >= 10
    assert status == 3


def test_kernel_messages_stay_off_the_console_unless_asked_for(board):
    text, _, _ = boot_through(board, "--program", "/bin/true")
    assert "Linux version" not in text and "Linux version" in kernel_log(board)
    text, _, _ = boot_through(board, "--program", "/bin/true", "--kernel-messages")
    assert "Linux version" in text


def test_exec_on_a_board_that_is_off(board):
    board.put_user("note", "kept\n")
    rc, out, err = board.sh("cat /user/note; echo to-err >&2; cat /proc/mtd; echo new > /user/made; exit 4",
                            machine=MACHINE)
    assert rc == 4
    assert out.startswith("kept\n") and '"user-char"' in out and '"kernel"' in out
    assert err == "to-err\n"
    with open(os.path.join(board.user, "made")) as f:
        assert f.read() == "new\n"


def test_exec_enters_the_running_board(board, tmp_path):
    script = board_script(tmp_path, "echo ready; read line; echo got $line\n")
    with boot(board, "--program", script) as con:
        con.expect_exact("ready")
        rc, out, err = board.exec("sh", "-c", "ls /dev/mtd-kernel /dev/i2c-1; hostname")
        assert (rc, err) == (0, "")
        assert out == "/dev/i2c-1\n/dev/mtd-kernel\nfenix-board\n"
        rc, out, _ = board.exec("stty", "-F", "/dev/ttyS0", "-a")
        assert rc == 0 and "speed 9600 baud" in out
        con.sendline("hello")
        con.expect_exact("got hello")
        assert con.wait() == 0
    assert ["sh", "-c", "ls /dev/mtd-kernel /dev/i2c-1; hostname"] in board.commands()


@pytest.mark.parametrize("spec", ["kernel:erase:1", "cut:flash:3"])
def test_faults_the_real_devices_cannot_have_are_refused(board, spec):
    with boot(board, "--fault", spec) as con:
        assert con.wait() == 2
    assert "power on" not in con.transcript()


NET_CHECK = ("ifconfig eth0 up; sleep 1; cat /sys/class/net/eth0/carrier; dhclient -1 eth0 >/dev/null 2>&1;"
             " ifconfig eth0 | grep 'inet addr'; route -n | grep '^0.0.0.0';"
             " tftp -g -r lab.txt -l /tmp/lab.txt 10.200.0.1 && cat /tmp/lab.txt")


def test_the_lab_network_leases_an_address_and_serves_tftp(board):
    board.put_tftp("lab.txt", "from the lab\n")
    rc, out, err = board.sh(NET_CHECK, machine=MACHINE)
    lines = out.splitlines()
    assert rc == 0, err
    assert lines[0] == "1"
    assert "inet addr:10.200.0.100 " in lines[1]
    assert lines[2].split()[:2] == ["0.0.0.0", "10.200.0.1"]
    assert lines[3] == "from the lab"


def test_no_link_leaves_the_cable_out(board):
    board.put_tftp("lab.txt", "from the lab\n")
    rc, out, _ = board.sh(NET_CHECK, options=("--no-link",), machine=MACHINE, timeout=60)
    assert rc != 0
    assert out.splitlines()[0] == "0"
    assert "inet addr" not in out
