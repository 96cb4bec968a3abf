"""boardsim boot: power-on, the simulator's lines, reboots (/user kept, /tmp fresh), the exit status, and
the program's surroundings (console, environment, root)."""
import os
import re
import time

import pexpect
import pytest

from fenixsim import board_script


def test_program_runs_with_a_line_at_power_on_and_at_the_end(board, tmp_path):
    prog = board_script(tmp_path, 'echo "hello from $0"\nexit 5\n')
    with board.boot("--program", prog) as con:
        assert con.wait() == 0
    assert con.transcript().splitlines() == [
        "[boardsim] power on: boot 1 of 1",
        "hello from /usr/local/bin/program.sh",
        "[boardsim] boot 1 ended: exit status 5",
    ]


def test_a_program_killed_by_a_signal_is_reported_with_it(board, tmp_path):
    prog = board_script(tmp_path, "kill -SEGV $$\n")
    with board.boot("--program", prog) as con:
        assert con.wait() == 0
    assert "[boardsim] boot 1 ended: killed by signal 11 (SIGSEGV)" in con.transcript()


def test_reboot_keeps_user_and_starts_tmp_afresh(board, tmp_path):
    prog = board_script(tmp_path, """/bin/mount -o sync -t jffs2 /dev/mtd-user /user
n=$(cat /user/count 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > /user/count
echo "tmp holds: [$(ls /tmp)]"
touch /tmp/left-by-boot-$n
echo "boot count $n"
reboot
echo "reboot returned $?"
""")
    with board.boot("--program", prog, "--boots", "3") as con:
        assert con.wait() == 3
    text = con.transcript()
    assert text.count("tmp holds: []") == 3
    for n in (1, 2, 3):
        assert "[boardsim] power on: boot %d of 3" % n in text
        assert "boot count %d" % n in text
        assert "[boardsim] boot %d ended: exit status 0, reboot requested" % n in text
    assert text.count("[boardsim] reboot requested") == 3
    assert text.rstrip().endswith("[boardsim] no boots left (--boots 3): staying off")
    with open(os.path.join(board.user, "count")) as f:
        assert f.read().strip() == "3"


def test_a_second_boot_is_not_needed_when_the_program_does_not_reboot(board, tmp_path):
    prog = board_script(tmp_path, "echo once\n")
    with board.boot("--program", prog, "--boots", "5") as con:
        assert con.wait() == 0
    assert "boot 2" not in con.transcript()


def test_after_a_reboot_request_a_program_that_goes_on_is_powered_off_after_10_s(board, tmp_path):
    # The program asks only once it has read a line: the time the line was sent comes before the request.
    prog = board_script(tmp_path, "read go\nreboot\necho still here\nexec sleep 60\n")
    with board.boot("--program", prog, "--boots", "2") as con:
        sent = time.monotonic()
        con.sendline("go")
        con.expect_exact("[boardsim] reboot requested")
        con.expect_exact("[boardsim] the program is still running 10 s after the reboot request: power cycle",
                         timeout=50)
        took = time.monotonic() - sent
        con.expect_exact("[boardsim] power on: boot 2 of 2")
        con.power_off()
        assert con.wait() == 1
    assert took >= 10
    text = con.transcript()
    assert "still here" in text and text.count("power cycle") == 1


def test_exit_status_2_for_a_missing_program_or_board(board, tmp_path):
    with board.boot("--program", str(tmp_path / "nothing")) as con:
        assert con.wait() == 2
    assert "nothing: no such file" in con.transcript()
    with board.boot("--program", "no-such-command") as con:
        assert con.wait() == 2
    from fenixsim import boardsim
    done = boardsim("boot", tmp_path / "not-a-board", check=False)
    assert done.returncode == 2
    assert b"boardsim new" in done.stderr


def test_a_board_command_can_be_the_program(board):
    with board.boot("--program", "/bin/sh") as con:
        con.expect_exact("# ")
        con.sendline("echo $((6 * 7)); exit")
        assert con.wait() == 0
    assert "42" in con.transcript()


def test_the_program_has_a_clean_environment_as_root_in_the_board_root(board, tmp_path):
    prog = board_script(tmp_path, """echo "env: $(busybox env | busybox sort | busybox tr '\\n' ' ')"
echo "id: $(busybox id -u) cwd: $(pwd) umask: $(umask)"
echo "pid: $$ init: $(cat /proc/1/cmdline | busybox tr '\\0' ' ' | busybox cut -c1-60)"
ls /
""")
    with board.boot("--program", prog) as con:
        con.wait()
    text = con.transcript()
    env = re.search(r"env: (.*)", text).group(1).split()
    assert sorted(v.split("=")[0] for v in env) == ["PATH", "PWD", "SHLVL", "TERM"]
    assert "PATH=/bin:/sbin:/usr/bin:/usr/sbin" in env
    assert "id: 0 cwd: / umask: 0022" in text
    for d in ("bin", "dev", "mnt", "proc", "tmp", "user", "usr"):
        assert re.search(r"\b%s\b" % d, text)


def test_a_last_line_still_held_up_when_the_program_ends_reaches_the_console(board, tmp_path):
    """On a serial line the end of the session's leader hangs the terminal up, which discards the output it
    still holds: a program's last line must not go with it. XOFF holds the line up while the program
    prints its last line and ends; XON lets it out."""
    prog = board_script(tmp_path, "stty ixon\necho STARTED\nsleep 2\necho LAST-LINE\n")
    with board.boot("--program", prog, timeout=60) as con:
        con.expect_exact("STARTED")
        con.send("\x13")
        # The program's 2 s and its end fall in this pause; were they slower, XON would only come first
        # and the line pass anyway.
        assert con.expect(["LAST-LINE", pexpect.TIMEOUT], timeout=4) == 1, "XOFF did not stop the output"
        con.send("\x11")
        con.expect_exact("LAST-LINE", timeout=20)
        assert con.wait() == 0


def test_console_is_a_terminal_with_default_settings_and_is_dev_ttyS0(board, tmp_path):
    prog = board_script(tmp_path, """stty -a 2>/dev/null | busybox tr ' ' '\\n' | grep -x -e icanon -e echo -e isig -e icrnl -e opost -e onlcr
[ /dev/ttyS0 -ef /proc/self/fd/0 ] && echo "ttyS0 is stdin"
[ /dev/tty -ef /dev/tty ] && echo x > /dev/tty && echo "controlling terminal ok"
""")
    with board.boot("--program", prog) as con:
        con.wait()
    text = con.transcript()
    for flag in ("icanon", "echo", "isig", "icrnl", "opost", "onlcr"):
        assert "\n%s\n" % flag in text
    assert "ttyS0 is stdin" in text
    assert "controlling terminal ok" in text


@pytest.mark.needs("desk_only", reason="the console flush filter is the desk machine's: the e500 console is a real UART")
def test_the_board_runs_under_the_console_flush_filter_and_boot_log_says_so(board, tmp_path):
    # Without it a flush of the console could drop lines printed just before it (console_flush.py).
    prog = board_script(tmp_path, "grep Seccomp: /proc/self/status\n")
    with board.boot("--program", prog) as con:
        con.wait()
    assert re.search(r"^Seccomp:\s+2$", con.transcript(), re.M), con.transcript()
    assert board.log("boot") == ["console flush: filter installed"]


def test_ctrl_c_on_the_console_raises_sigint_in_the_program(board, tmp_path):
    prog = board_script(tmp_path, """trap 'echo "got SIGINT"; exit 0' INT
echo ready
while :; do sleep 1; done
""")
    with board.boot("--program", prog) as con:
        con.expect_exact("ready")
        con.interrupt()
        con.expect_exact("got SIGINT")
        assert con.wait() == 0


def test_ctrl_c_through_a_terminal_reaches_the_program_and_ctrl_bracket_powers_off(board, tmp_path):
    prog = board_script(tmp_path, """trap 'echo "got SIGINT"' INT
echo ready
read line
echo "read [$line]"
while :; do sleep 1; done
""")
    with board.boot("--program", prog, terminal=True) as con:
        con.expect_exact("ready")
        con.send("abc\r")
        con.expect_exact("read [abc]")
        con.interrupt()
        con.expect_exact("got SIGINT")
        con.power_off()
        assert con.wait() == 1
    assert "[boardsim] power off (Ctrl-])" in con.transcript()
    assert board.wait_off() == []


@pytest.mark.needs("flash_log")
def test_boot_empties_the_device_logs_once_per_command(board, tmp_path):
    with open(board.file("run", "flash.log"), "w") as f:
        f.write("kernel read 0 1\n")
    prog = board_script(tmp_path, "md5sum /dev/mtd-uboot >/dev/null\n[ -e /tmp/again ] || reboot\n")
    with board.boot("--program", prog, "--boots", "2") as con:
        assert con.wait() == 3
    log = board.log("flash")
    assert "kernel read 0 1" not in log
    assert len([l for l in log if l.startswith("uboot read 0 ")]) == 2  # one per boot, both kept
