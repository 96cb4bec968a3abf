"""Flash partition access on the emulated partitions: the board program's flash module, run by flash-probe
inside the board, checked against the flash images and the flash log; and what reaching a partition's end
means for the environment read at power-on and for the installer."""
import random

import pytest

from boot_support import NORMAL_END, assert_in_order, put_app_slot
from install_support import EXTRACTING, flash_ops, image, payload, probe, without_progress

E = 65536
KERNEL_SIZE = 8 * 1024 * 1024


def flash_probe(board, *steps, faults=()):
    """Runs flash-probe with steps inside the board, on a fresh flash log; its standard output."""
    open(board.file("run", "flash.log"), "w").close()
    options = [arg for spec in faults for arg in ("--fault", spec)]
    rc, out, err = board.exec(board.program("flash-probe"), *steps, options=options)
    assert rc == 0, err
    return out


def write_flash(board, part, data):
    with open(board.file("flash", part + ".bin"), "r+b") as f:
        f.write(data)


GEOMETRY_8M = "geometry 8MB w/128-64KB sectors|128|65536|16|8388608"


def pattern(length, seed):
    """The bytes flash-probe writes for write:PART:OFF:LEN:SEED:PROG."""
    return bytes((seed + 13 * i) & 0xFF for i in range(length))


def progress(blocks):
    """The progress display of a write over that many blocks."""
    steps = "".join("\b\b\b\b%03d%%" % (i * 100 // blocks) for i in range(blocks))
    return "     " + steps + "\b\b\b\b100%\n"


def block_cost(blocks):
    """What rewriting each block costs in the flash log: one read, one erase, E/1024 writes of 1024."""
    lines = []
    for start in blocks:
        lines.append(f"kernel read {start} {E}")
        lines.append(f"kernel erase {start} {E}")
        lines += [f"kernel write {start + k} 1024" for k in range(0, E, 1024)]
    return lines


@pytest.fixture
def kernel_board(board):
    """A board whose kernel partition holds old data everywhere (no byte erased)."""
    old = random.Random(5).randbytes(KERNEL_SIZE)
    write_flash(board, "kernel", old)
    return board, old


# (offset, length, progress on, blocks touched)
WRITES = [
    pytest.param(0x1FFD0, 100, 1, [0x10000, 0x20000], id="straddling-two-blocks"),
    pytest.param(0x20000, E, 0, [0x20000], id="one-aligned-block"),
    pytest.param(0x8000, 2 * E, 1, [0, 0x10000, 0x20000], id="three-blocks"),
    pytest.param(0x20000, 0, 1, [], id="length-0"),
    pytest.param(KERNEL_SIZE - 3, 3, 0, [KERNEL_SIZE - E], id="last-bytes-of-partition"),
]


@pytest.mark.needs("flash_log")
@pytest.mark.parametrize("offset,length,show,blocks", WRITES)
def test_write_rewrites_touched_blocks_and_keeps_every_other_byte(kernel_board, offset, length, show, blocks):
    board, old = kernel_board
    out = flash_probe(board, "init", f"write:kernel:{offset}:{length}:7:{show}")
    assert out == "init 0\n" + (progress(len(blocks)) if show else "") + "write 0\n"
    expected = old[:offset] + pattern(length, 7) + old[offset + length:]
    assert board.flash("kernel") == expected
    assert board.log("flash") == ["kernel getinfo 0 0"] + block_cost(blocks)


def test_three_block_progress_text_byte_for_byte(board):
    out = flash_probe(board, "init", "write:kernel:0x8000:0x20000:1:1")
    assert out == ("init 0\n     \b\b\b\b000%\b\b\b\b033%\b\b\b\b066%\b\b\b\b100%\n"
                   "write 0\n")


ERASED = b"\xff" * E

# A three-block write (0x8000, 2E: blocks 0, 1, 2) with one request failing. Block states afterwards:
# "new" (holds the written data where the range covers it), "old", "erased", or a number k: the first k
# pieces of 1024 bytes written back and the rest erased.
FAILURES = [
    pytest.param("kernel:read:1", 0, "Flash Write mtd read failed.", ["old", "old", "old"], id="first-read"),
    pytest.param("kernel:read:2", 1, "Flash Write mtd read failed.", ["new", "old", "old"], id="second-read"),
    pytest.param("kernel:erase:3", 2, "Flash Write mtd erase failed.", ["new", "new", "old"], id="third-erase"),
    pytest.param("kernel:write:1", 0, "Flash Write mtd write failed.", ["erased", "old", "old"], id="first-piece"),
    pytest.param("kernel:write:69", 1, "Flash Write mtd write failed.", ["new", 4, "old"], id="piece-in-block-2"),
    pytest.param("kernel:write:192", 2, "Flash Write mtd write failed.", ["new", "new", 63], id="last-piece"),
]


@pytest.mark.needs("faults")
@pytest.mark.parametrize("fault,done,message,states", FAILURES)
def test_write_stops_at_the_failing_request(kernel_board, fault, done, message, states):
    board, old = kernel_board
    offset, length = 0x8000, 2 * E
    out = flash_probe(board, "init", f"write:kernel:{offset}:{length}:9:1", faults=[fault])
    shown = "     " + "".join("\b\b\b\b%03d%%" % (i * 100 // 3) for i in range(done))
    assert out == "init 0\n" + shown + message + "\n\n" + "write -1\n"

    new = old[:offset] + pattern(length, 9) + old[offset + length:]
    flash = board.flash("kernel")
    for i, state in enumerate(states):
        block = slice(i * E, (i + 1) * E)
        if state == "new":
            want = new[block]
        elif state == "old":
            want = old[block]
        elif state == "erased":
            want = ERASED
        else:
            want = new[block][:state * 1024] + ERASED[state * 1024:]
        assert flash[block] == want, f"block {i}: expected {state}"
    assert flash[3 * E:] == old[3 * E:]

    log = board.log("flash")
    assert log[-1].endswith(" fail"), "nothing is tried after the failing request"
    assert sum(1 for line in log if line.endswith(" fail")) == 1


@pytest.mark.needs("flash_log")
def test_erase_clears_every_touched_block(kernel_board):
    board, old = kernel_board
    out = flash_probe(board, "init", "erase:kernel:0x8000:0x20001")
    assert out == "init 0\nerase 0\n"
    assert board.flash("kernel") == ERASED * 3 + old[3 * E:]
    assert board.log("flash") == ["kernel getinfo 0 0"] + [f"kernel erase {b} {E}" for b in (0, E, 2 * E)]


@pytest.mark.needs("faults")
def test_erase_stops_at_the_first_failing_block(kernel_board):
    board, old = kernel_board
    out = flash_probe(board, "init", "erase:kernel:0:0x30000", faults=["kernel:erase:2"])
    assert out == "init 0\nFlash Erase mtd erase failed.\nerase -1\n"
    assert board.flash("kernel") == ERASED + old[E:]
    assert board.log("flash")[-1] == f"kernel erase {E} {E} fail"


def test_read_takes_offset_then_length_and_stops_at_the_partition_end(board):
    uboot = bytes(range(256)) * 2048
    write_flash(board, "uboot", uboot)
    size = len(uboot)
    out = flash_probe(board, "init", "read:uboot:240:16", f"read:uboot:{size - 8}:16", "size:rescue")
    assert out.splitlines() == [
        "init 0",
        "read 0 " + uboot[240:256].hex(),
        # the partition has 8 of the 16 bytes: the other 8 keep what the buffer held (zeros)
        "read 0 " + uboot[size - 8:].hex() + "00" * 8,
        "size 1 10485760",
    ]


# Reads that reach the end of a partition: (boardsim new arguments, partition, offset, length). They all
# succeed with the bytes the partition has; the rest of the buffer keeps its zeros.
PARTITION_ENDS = [
    pytest.param([], "ubootenv", 0x3FFE0, 32, id="256K-ends-at-the-end"),
    pytest.param([], "ubootenv", 0x3FFF0, 32, id="256K-runs-16-past"),
    pytest.param(["--size", "ubootenv=131072"], "ubootenv", 4, 0x20000, id="128K-environment-runs-4-past"),
    pytest.param(["--size", "ubootenv=131072"], "ubootenv", 0x20000, 16, id="128K-starts-at-the-end"),
    pytest.param(["--erase-size", "131072", "--size", "rescue=262144"], "rescue", 0x3FFFC, 8,
                 id="128K-blocks-runs-4-past"),
    pytest.param([], "kernel", KERNEL_SIZE - 0x10000, 0x300000, id="8M-runs-3M-past"),
]


@pytest.mark.parametrize("new_args,part,offset,length", PARTITION_ENDS)
def test_read_that_reaches_the_partition_end_delivers_what_is_there(make_board, new_args, part, offset,
                                                                      length):
    board = make_board("board", *new_args)
    content = random.Random(offset).randbytes(len(board.flash(part)))
    write_flash(board, part, content)
    out = flash_probe(board, "init", f"read:{part}:{offset}:{length}")
    assert out.startswith("init 0\nread 0 "), out[:200]
    got = bytes.fromhex(out.splitlines()[1].split()[2])
    have = content[offset:offset + length]
    assert len(got) == length
    assert got[:len(have)] == have
    assert got[len(have):] == bytes(length - len(have))
    assert not any(line.endswith(" fail") for line in board.log("flash"))


def test_environment_that_fills_a_128K_partition_is_read_to_its_end(make_board, tmp_path):
    # The environment region (0x20000 bytes from byte 4) ends 4 bytes past this partition's end.
    board = make_board("board", "--size", "ubootenv=131072")
    board.env("bootdelay=3", "diagnostics=rescue")
    put_app_slot(board, tmp_path, 1)
    with board.boot() as con:
        before = con.expect_exact("Option? : ")
        con.send("E")
        con.expect_exact("APP slot1 running")
        con.wait()
        text = con.transcript()
    assert "Entering Rescue Mode." in before and "Booting image" not in before
    assert_in_order(text, "Option? : E\n", "Booting image '1'\n", "APP slot1 running", NORMAL_END)


@pytest.mark.needs("flash_log")
def test_write_past_the_partition_end_fails_at_the_erase_of_the_first_block_outside(make_board):
    board = make_board("board", "--size", "kernel=1048576")
    size = 1048576
    out = flash_probe(board, "init", f"write:kernel:0:{size + 100}:5:0")
    assert out == "init 0\nFlash Write mtd erase failed.\n\nwrite -1\n"
    # Every block inside holds the new data; past the end the block read delivered nothing.
    assert board.flash("kernel") == pattern(size, 5)
    log = board.log("flash")
    assert log[-2:] == [f"kernel read {size} {E}", f"kernel erase {size} {E} fail"]


@pytest.mark.needs("flash_log")
def test_kernel_section_larger_than_its_partition_reports_the_failed_erase(make_board, tmp_path):
    # Under the installer's 8 MiB limit, but 100000 bytes more than this board's 1 MiB kernel partition.
    board = make_board("board", "--size", "kernel=1048576")
    section = image(tmp_path, payload(1048576 + 100000, 3), "kernel", "7.0.0.1")
    status, out, err = probe(board, section)
    assert status == 0, err
    assert without_progress(out) == (EXTRACTING + "Installing Kernel: Flash Write mtd erase failed.\n\n"
                                     "kernel image update failed\nresult 0\n")
    assert board.flash("kernel") == section[:1048576]
    assert flash_ops(board)[-1] == ("kernel", "erase", 1048576, E, True)


def test_geometry_of_the_kernel_partition(board):
    out = flash_probe(board, "init", "geometry", "fds")
    assert out.splitlines() == [
        "init 0", GEOMETRY_8M,
        "fds uboot=open ubootenv=open devicetree=open kernel=open rfs=open rescue=open",
    ]


def test_geometry_with_other_erase_blocks(make_board):
    board = make_board("board", "--erase-size", 131072, "--size", "kernel=4194304")
    out = flash_probe(board, "init", "geometry")
    assert out == "init 0\ngeometry 4MB w/32-128KB sectors|32|131072|17|4194304\n"


GETINFO = ["kernel getinfo 0 0"]
# The e500 machine's block2mtd takes only erase sizes of a power of two of 4 KiB or more.
BLOCK2MTD_SIZES = "erase sizes the e500 machine's block2mtd cannot take"

# Flash the module cannot use: what the geometry query prints, and what theFlash holds afterwards.
UNUSABLE = [
    pytest.param([], ["kernel:size0"], "NO FLASH !\n", "0MB w/0-64KB sectors|0|65536|16|0", GETINFO,
                 id="size-0", marks=pytest.mark.needs("faults")),
    pytest.param([], ["absent:kernel"], "Could not get MTD device info \n", "unknown|0|0|0|0", [],
                 id="no-kernel-partition"),
    pytest.param([], ["kernel:getinfo:1"], "Could not get MTD device info \n", "unknown|0|0|0|0",
                 ["kernel getinfo 0 0 fail"], id="getinfo-fails", marks=pytest.mark.needs("faults")),
    pytest.param(["--erase-size", 0], [],
                 "Unusable flash erase block size 0: not a power of two of 1KB or more\n", "unknown|0|0|0|0",
                 GETINFO, id="erase-size-0", marks=pytest.mark.needs("desk_only", reason=BLOCK2MTD_SIZES)),
    pytest.param(["--erase-size", 512], [],
                 "Unusable flash erase block size 512: not a power of two of 1KB or more\n", "unknown|0|0|0|0",
                 GETINFO, id="erase-size-512", marks=pytest.mark.needs("desk_only", reason=BLOCK2MTD_SIZES)),
    pytest.param(["--erase-size", 196608], [],
                 "Unusable flash erase block size 196608: not a power of two of 1KB or more\n", "unknown|0|0|0|0",
                 GETINFO, id="erase-size-192K", marks=pytest.mark.needs("desk_only", reason=BLOCK2MTD_SIZES)),
]


@pytest.mark.parametrize("new_args,faults,message,geometry,log", UNUSABLE)
def test_unusable_flash_refuses_every_transfer_without_touching_it(make_board, new_args, faults, message,
                                                                     geometry, log):
    board = make_board("board", *map(str, new_args))
    before = {part: board.flash(part) for part in ("uboot", "rescue")}
    out = flash_probe(board, "init", "geometry", "read:uboot:240:16", "write:uboot:0:100:3:1",
                            "erase:rescue:0:65536", "write:rescue:0:0:3:1", faults=faults)
    assert out == (message + "init -1\ngeometry " + geometry + "\n"
                   "read -1\nwrite -1\nerase -1\nwrite -1\n")
    assert board.log("flash") == log
    assert {part: board.flash(part) for part in before} == before
