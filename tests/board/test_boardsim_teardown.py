"""Power off, a killed simulator and a crashed earlier run leave no process, mount or namespace of the
board behind; one simulator per board; `exec` beside a running boot."""
import os
import signal
import subprocess

import pytest

from fenixsim import board_script, boardsim, machine_args

BUSY = """/bin/mount -o sync -t jffs2 /dev/mtd-user /user
sleep 300 &
( trap '' TERM INT HUP; sleep 300 ) &
dhclient eth0 >/dev/null 2>&1 &
echo "board busy"
while :; do sleep 1; done
"""


def test_a_killed_simulator_leaves_nothing_behind(board, tmp_path):
    con = board.boot("--program", board_script(tmp_path, BUSY))
    con.expect_exact("board busy")
    assert board.leftovers()  # it is really running
    os.kill(con.pid, signal.SIGKILL)
    assert board.wait_off() == []
    con.close()


def test_power_off_by_signal_ends_the_boot_cleanly(board, tmp_path):
    with board.boot("--program", board_script(tmp_path, BUSY)) as con:
        con.expect_exact("board busy")
        con.power_off()  # SIGTERM to boardsim
        assert con.wait() == 1
    assert "[boardsim] power off (SIGTERM)" in con.transcript()
    assert board.leftovers() == []


def test_power_off_by_ctrl_bracket_on_a_terminal(board, tmp_path):
    with board.boot("--program", board_script(tmp_path, BUSY), terminal=True) as con:
        con.expect_exact("board busy")
        con.power_off()
        assert con.wait() == 1
    assert board.leftovers() == []


@pytest.mark.needs("desk_only", reason="the mounts a crashed desk run leaves; the e500 machine mounts "
                                      "none")
def test_what_a_crashed_run_left_is_cleared_before_the_boot(board, tmp_path):
    root = board.file("run", "root")
    os.makedirs(os.path.join(root, "tmp", "stale"))
    os.makedirs(board.file("run", "devices"), exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "stale", board.file("run", "devices")], check=True)
    with open(board.file("run", "lock"), "w") as f:
        f.write("999999\n")
    with board.boot("--program", board_script(tmp_path, "ls /tmp; echo done\n")) as con:
        assert con.wait() == 0
    assert "[boardsim] power on: boot 1 of 1\ndone\n" in con.transcript()
    assert board.leftovers() == []


def test_one_simulator_per_board(board, tmp_path):
    with board.boot("--program", board_script(tmp_path, "echo up; sleep 30\n")) as first:
        first.expect_exact("up")
        done = boardsim("boot", board.path, *machine_args(board.machine), "--program", "/bin/sh", check=False)
        assert done.returncode == 2
        assert b"is running already" in done.stderr
        first.power_off()
        first.wait()


def test_exec_runs_inside_the_running_boot(board, tmp_path):
    prog = board_script(tmp_path, "echo note > /tmp/from-the-program\necho up\nsleep 30\n")
    with board.boot("--program", prog) as con:
        con.expect_exact("up")
        rc, out, err = board.exec("/bin/sh", "-c", "cat /tmp/from-the-program; ps")
        assert rc == 0, err
        assert out.startswith("note\n")
        assert "/usr/local/bin/program.sh" in out
        con.power_off()
        con.wait()


def test_exec_passes_the_exit_status_through(board):
    assert board.exec("/bin/sh", "-c", "exit 7")[0] == 7
    assert board.exec("/bin/sh", "-c", "kill -KILL $$")[0] == 128 + 9
    rc, out, err = board.exec()
    assert rc == 2 and "give the command" in err
    rc, out, err = board.exec("no-such-command")
    assert rc == 2 and "no such command on the board" in err


def test_exec_has_the_devices_user_and_a_fresh_tmp(board):
    board.put_user("images/image1", b"x")
    rc, out, err = board.sh("ls /tmp; touch /tmp/mine; ls /user/images; ls /dev | busybox tr '\\n' ' '")
    assert rc == 0, err
    assert out.startswith("image1\n")
    for name in ("mtd-uboot", "mtd-ubootenv", "mtd-devicetree", "mtd-kernel", "mtd-rfs", "mtd-rescue",
                 "mtd-user-char", "i2c-0", "i2c-1", "null", "zero", "tty"):
        assert name in out.split()
    assert board.sh("ls /tmp")[1] == ""


def test_a_device_the_board_lacks_has_no_file(board):
    rc, out, err = board.sh("ls /dev/mtd-rescue /dev/i2c-0", options=["--fault", "absent:rescue"])
    assert "/dev/mtd-rescue: No such file or directory" in err
    assert "/dev/i2c-0" in out
    rc, out, err = board.exec("/bin/true", options=["--fault", "kernel:bogus:1"])
    assert rc == 2 and "kernel:bogus:1" in err
