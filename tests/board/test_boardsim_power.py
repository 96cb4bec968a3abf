"""The simulator under faults of its own: exact power cuts at a flash request or a byte of a /user file, a
NAKed I2C transfer, a device emulator that dies during a boot, a second exec, and board directories whose
parts are plain files."""
import os
import signal
import subprocess
import time

import pytest

from fenixsim import BOARDSIM, PYTHON, board_script, boardsim, build_file

DEVCLIENT = build_file("devclient")


def emulator_pid(board):
    """The pid of the board's running boardsim-devices (None while it is not up)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words[0].endswith(b"boardsim-devices") and os.fsencode(board.path) in words:
            return int(pid)
    return None


@pytest.mark.needs("cuts")
def test_power_cut_at_a_flash_request_carries_out_only_the_requests_before_it(board):
    # Requests: 1 getinfo, 2 erase, then one write per step: the 4th request (the second write) is cut.
    rc, out, err = board.exec(DEVCLIENT, "/dev/mtd-kernel", "getinfo", "erase:0:65536", "write:0:a1",
                              "write:1:b2", "write:2:c3", options=["--fault", "cut:flash:4"])
    assert rc == 1
    assert err.endswith("boardsim: power cut: fault cut:flash:4, at kernel write 1 1\n")
    assert board.flash("kernel")[:4] == b"\xa1\xff\xff\xff"
    assert board.log("flash")[-2:] == ["kernel write 0 1", "kernel write 1 1 cut"]
    assert board.leftovers() == []


@pytest.mark.needs("cuts")
def test_power_cut_during_a_boot_ends_it_with_the_cut(board, tmp_path):
    prog = board_script(tmp_path, "echo up\ncat /dev/mtd-rfs > /dev/null\necho never\n")
    with board.boot("--program", prog, "--fault", "cut:flash:2") as con:
        assert con.wait() == 1
    text = con.transcript()
    assert text.endswith("up\n[boardsim] power cut: fault cut:flash:2, at rfs read 131072 131072\n"), text
    assert board.leftovers() == []


@pytest.mark.needs("cuts")
@pytest.mark.parametrize("cut,size", [(0, 0), (1, 1), (65535, 65535), (65536, 65536), (100000, 100000),
                                      (250000, 200000)])
def test_power_cut_at_a_byte_of_a_user_file_leaves_exactly_that_many(board, cut, size):
    # 200000 bytes in 64 KiB writes: a cut inside a write, at a write's end, and one never reached.
    script = ("busybox head -c 200000 /dev/zero | busybox tr '\\0' x > /tmp/src && mkdir -p /user/images && "
              "busybox dd if=/tmp/src bs=65536 of=/user/images/image1 2>/dev/null; echo done > /user/after")
    rc, out, err = board.sh(script, options=["--fault", "cut:user:images/image1:%d" % cut])
    path = os.path.join(board.user, "images", "image1")
    assert os.path.getsize(path) == size
    if cut < 200000:
        assert rc == 1
        assert "boardsim: power cut: fault cut:user:images/image1:%d, at byte %d of /user/images/image1\n" \
            % (cut, cut) in err
        assert not os.path.exists(os.path.join(board.user, "after"))
    else:
        assert rc == 0, err
        assert os.path.exists(os.path.join(board.user, "after"))


@pytest.mark.needs("cuts")
@pytest.mark.parametrize("cut,slot,fresh", [
    ("cut:user:images/image1.new:fsync", b"old", b"new"),    # written whole, not yet flushed
    ("cut:user:images/image1.new:rename", b"old", b"new"),   # flushed, the rename never carried out
    ("cut:user:images:fsync", b"new", None),                 # renamed, the directory not flushed yet
    ("cut:user:images/image2.new:rename", b"new", None),     # another file's rename: never reached
])
def test_power_cut_at_an_fsync_or_a_rename_under_user(board, cut, slot, fresh):
    board.put_user("images/image1", b"old")
    script = ("printf new > /user/images/image1.new && busybox sync /user/images/image1.new && "
              "mv /user/images/image1.new /user/images/image1 && busybox sync /user/images && "
              "echo done > /user/after")
    rc, out, err = board.sh(script, options=["--fault", cut])
    images = os.path.join(board.user, "images")
    with open(os.path.join(images, "image1"), "rb") as f:
        assert f.read() == slot
    if fresh is None:
        assert not os.path.exists(os.path.join(images, "image1.new"))
    else:
        with open(os.path.join(images, "image1.new"), "rb") as f:
            assert f.read() == fresh
    if "image2" in cut:
        assert rc == 0, err
        assert os.path.exists(os.path.join(board.user, "after"))
    else:
        name, step = cut[len("cut:user:"):].rsplit(":", 1)
        assert rc == 1
        assert "boardsim: power cut: fault %s, at the %s of /user/%s\n" % (cut, step, name) in err
        assert not os.path.exists(os.path.join(board.user, "after"))


@pytest.mark.needs("faults")
def test_nak_of_the_nth_i2c_transfer(board):
    # Transfers on bus 1: 1 switch on, 2 EEPROM address, 3 EEPROM read, 4 switch off. The 3rd fails.
    board.vpd_set(315, 0xD5)
    rc, out, err = board.exec(DEVCLIENT, "/dev/i2c-1", "slave:0x70", "i2cw:01", "slave:0x52", "i2cw:013b",
                              "i2cr:1", "i2cr:1", "slave:0x70", "i2cw:00", options=["--fault", "i2c-1:transfer:3"])
    assert rc == 0, err
    assert out.split("\n")[4:6] == ["error EIO", "data d5"]
    assert board.log("i2c")[4:6] == ["1 nak 0x52", "1 read 0x52 d5"]


@pytest.mark.needs("faults")
@pytest.mark.parametrize("spec", ["i2c-2:transfer:1", "i2c-1:transfer:0", "i2c-1:read:1", "cut:flash:x",
                                  "cut:user:/etc/passwd:3", "cut:user:../x:3", "cut:user:images/image1:",
                                  "cut:user:images/image1:sync", "cut:user:images:FSYNC",
                                  "cut:disk:1"])
def test_malformed_new_fault_specs_are_refused(board, tmp_path, spec):
    rc, out, err = board.exec("/bin/true", options=["--fault", spec])
    assert rc == 2 and spec in err
    done = boardsim("boot", "--fault", spec, board.path, check=False)
    assert done.returncode == 2 and spec.encode() in done.stderr
    # The emulator's own parser gives the same verdict.
    done = subprocess.run([build_file("boardsim-devices"), "--board", board.path, "--mount", str(tmp_path),
                           "--fault", spec], capture_output=True, text=True, timeout=10)
    assert done.returncode == 2 and spec in done.stderr


@pytest.mark.needs("desk_only", reason="the desk machine's device emulator")
def test_a_device_emulator_that_dies_powers_the_board_off(board, tmp_path):
    prog = board_script(tmp_path, "echo up\nwhile :; do sleep 1; done\n")
    with board.boot("--program", prog) as con:
        con.expect_exact("up")
        os.kill(emulator_pid(board), signal.SIGKILL)
        assert con.wait() == 1
    assert con.transcript().endswith(
        "up\n[boardsim] the device emulator ended (killed by signal 9 (SIGKILL)): power off\n")
    assert board.wait_off() == []


@pytest.mark.needs("desk_only", reason="the desk machine's refusal of a second exec of a board it powered on")
def test_a_second_exec_is_refused_and_the_first_runs_to_its_end(board, tmp_path):
    first = board.path + "-first.out"
    with open(first, "wb") as out:
        proc = subprocess.Popen([PYTHON, BOARDSIM, "exec", board.path, "--", "/bin/sh", "-c",
                                 "echo start; sleep 2; echo end"], stdout=out)
    deadline = time.monotonic() + 10
    while b"start" not in open(first, "rb").read() and time.monotonic() < deadline:
        time.sleep(0.05)
    rc, out, err = board.exec("/bin/sh", "-c", "echo second")
    assert rc == 2 and out == ""
    assert "is in use by another `boardsim exec` (pid %d)" % proc.pid in err
    assert proc.wait(20) == 0
    assert open(first, "rb").read() == b"start\nend\n"


@pytest.mark.needs("desk_only", reason="checked before a machine starts, the same for both")
@pytest.mark.parametrize("part", ["user", "run", "tftp"])
@pytest.mark.parametrize("verb", ["boot", "exec"])
def test_board_part_that_is_a_plain_file_is_reported(board, part, verb):
    path = board.file(part)
    if os.path.isdir(path):
        os.rename(path, path + ".moved")
    with open(path, "w") as f:
        f.write("not a directory\n")
    args = [verb, board.path] + (["--", "/bin/true"] if verb == "exec" else ["--program", "/bin/true"])
    done = boardsim(*args, check=False)
    assert done.returncode == 2
    assert done.stderr.decode() == "boardsim: %s is not a directory: the board keeps %s there (move the file " \
        "away)\n" % (path, {"user": "its /user", "run": "the state of its runs",
                            "tftp": "the lab's TFTP files"}[part])
