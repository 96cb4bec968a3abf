"""The e500 machine's power cuts, exact at the block layer: at the Nth read or write request that reaches a
partition's disk QEMU is killed before the request is carried out (cut:read:PART:N, cut:write:PART:N[:BYTES]);
count:PART logs the requests without a cut. The board writes whole 4 KiB pages of the kernel partition
through block2mtd, which reads each page before it writes into it and writes it through to the disk before
the write returns (as a NOR flash has it then): each step is one read and one write on the host, in order."""
import hashlib
import shutil

import pytest

from e500_support import MACHINE, boot, needs_e500
from fenixsim import board_script, boardsim

pytestmark = needs_e500

PAGE = 4096
STEPS = 5


def pattern(i):
    return (b"step%d\n" % i * PAGE)[:PAGE]


def offset(i):
    return i * 3 * PAGE


# Writes /user/keep, then STEPS pages of the kernel partition, with no sync: the flash has each write once
# it has returned.
SCRIPT = ("echo kept > /user/keep\n"
          "for i in %s; do\n"
          "    yes step$i | head -c %d | dd of=/dev/mtd-kernel bs=%d seek=$((i * 3)) conv=notrunc 2>/dev/null\n"
          "    echo \"$i done\"\n"
          "done\n" % (" ".join(str(i) for i in range(1, STEPS + 1)), PAGE, PAGE))


def old_kernel(board):
    with open(board.file("flash", "kernel.bin"), "r+b") as f:
        old = bytearray(f.read())
        for i in range(1, STEPS + 1):
            old[offset(i):offset(i) + PAGE] = hashlib.sha256(b"old%d" % i).digest() * (PAGE // 32)
        f.seek(0)
        f.write(old)
    return bytes(old)


def after_steps(old, whole, stored=0):
    """The kernel partition once `whole` steps reached it, and `stored` bytes of the next."""
    data = bytearray(old)
    for i in range(1, whole + 1):
        data[offset(i):offset(i) + PAGE] = pattern(i)
    data[offset(whole + 1):offset(whole + 1) + stored] = pattern(whole + 1)[:stored]
    return bytes(data)


def requests(board):
    with open(board.file("run", "e500", "requests.log")) as f:
        return [line.split()[1:] for line in f]


def exec_script(board, *faults):
    options = [a for spec in faults for a in ("--fault", spec)]
    return board.exec("/bin/sh", "-c", SCRIPT, options=options, machine=MACHINE)


def assert_powers_on_with(board, kernel):
    """The next power-on (no fault) comes up, mounts /user and reads the kernel partition as the cut left it."""
    rc, out, err = board.exec("md5sum", "/dev/mtd-kernel", machine=MACHINE)
    assert rc == 0, err
    assert out.split()[0] == hashlib.md5(kernel).hexdigest()


CUTS = [
    # the cut, the steps that reach the partition whole, the bytes of the next one
    ("cut:write:kernel:1", 0, 0),
    ("cut:write:kernel:3", 2, 0),
    ("cut:write:kernel:3:1000", 2, 1000),
]


@pytest.mark.parametrize("spec,whole,stored", CUTS, ids=[c[0] for c in CUTS])
def test_a_cut_at_the_nth_kernel_write_leaves_exactly_the_writes_before_it(board, spec, whole, stored):
    old = old_kernel(board)
    rc, out, err = exec_script(board, spec)
    assert rc == 1
    n = whole + 1
    at = "at kernel write %d %d" % (offset(n), PAGE) + (" (its first %d bytes stored)" % stored if stored else "")
    assert "boardsim: power cut: fault %s, %s" % (spec, at) in err
    assert "%d done" % n not in out
    assert board.flash("kernel") == after_steps(old, whole, stored)
    writes = [r for r in requests(board) if r[:2] == ["kernel", "write"]]
    assert writes == [["kernel", "write", str(offset(i)), str(PAGE)] for i in range(1, n)] + [
        ["kernel", "write", str(offset(n)), str(PAGE), "cut"]]
    # BOARD/user is read back after a cut too: what /user held on the disk by then.
    assert open(board.file("user", "keep")).read() == "kept\n"
    assert_powers_on_with(board, after_steps(old, whole, stored))


def test_a_cut_at_a_read_found_by_counting(board, tmp_path):
    old = old_kernel(board)
    counted = tmp_path / "counted"
    shutil.copytree(board.path, counted, symlinks=True)
    rc, out, err = board.exec("/bin/sh", "-c", SCRIPT, options=["--fault", "count:kernel"], machine=MACHINE)
    assert rc == 0, err
    assert out.split("\n")[-2] == "%d done" % STEPS
    assert board.flash("kernel") == after_steps(old, STEPS)
    # block2mtd reads a page before it writes into it: the read of step 3's page is a moment before step 3.
    reads = [r for r in requests(board) if r[:2] == ["kernel", "read"]]
    n = next(k for k, r in enumerate(reads, 1) if r[2:4] == [str(offset(3)), str(PAGE)])

    boardsim("exec", "--machine", MACHINE, "--fault", "cut:read:kernel:%d" % n, counted, "--", "/bin/sh", "-c",
             SCRIPT, check=False)
    with open(counted / "flash" / "kernel.bin", "rb") as f:
        assert f.read() == after_steps(old, 2)
    with open(counted / "run" / "e500" / "requests.log") as f:
        assert f.read().splitlines()[-1].split()[1:] == ["kernel", "read", str(offset(3)), str(PAGE), "cut"]


def test_a_cut_in_a_boot_ends_it_with_the_cut_line_and_the_next_boot_runs_on(board, tmp_path):
    old = old_kernel(board)
    script = board_script(tmp_path, "mount -t jffs2 /dev/mtd-user /user\n" + SCRIPT)
    with boot(board, "--program", script, "--fault", "cut:write:kernel:2") as con:
        con.expect_exact("[boardsim] power cut: fault cut:write:kernel:2, at kernel write %d %d\n"
                         % (offset(2), PAGE))
        assert con.wait() == 1
    assert board.flash("kernel") == after_steps(old, 1)
    with boot(board, "--program", script) as con:
        con.expect_exact("%d done" % STEPS)
        assert con.wait() == 0
    assert "power cut" not in con.transcript()
    assert board.flash("kernel") == after_steps(old, STEPS)


BAD = [
    ("cut:write:kernel:0", "expected cut:read:PART:N or cut:write:PART:N[:BYTES]"),
    ("cut:write:nand:1", "expected cut:read:PART:N or cut:write:PART:N[:BYTES]"),
    ("cut:read:kernel:1:5", "expected cut:read:PART:N or cut:write:PART:N[:BYTES]"),
    ("count:kernel:1", "expected count:PART"),
    ("cut:flash:3", "the e500 machine has real devices"),
]


@pytest.mark.parametrize("spec,message", BAD, ids=[b[0] for b in BAD])
def test_malformed_cuts_are_refused_before_the_power_on(board, spec, message):
    rc, out, err = board.exec("true", options=["--fault", spec], machine=MACHINE)
    assert rc == 2
    assert message in err and spec in err


def test_the_power_goes_only_once(board):
    rc, out, err = board.exec("true", options=["--fault", "cut:write:kernel:1", "--fault", "cut:read:rfs:2"],
                              machine=MACHINE)
    assert rc == 2
    assert "the power goes only once (cut:write:kernel:1 already given)" in err
