"""Every flash request of a three-block kernel write failing in turn, and every I2C transfer of a boot not
acknowledged in turn: each ends with its message, its result and the flash or EEPROM as the failure left
them, and the board still boots an intact slot afterwards."""
import pytest

from boot_support import assert_in_order, boot_through, put_app_slot
from install_support import EXTRACTING, app_archive, flash_ops, image, payload, probe, slot_file

pytestmark = pytest.mark.needs("faults")

E = 4096                     # the erase size of these boards
PIECE = 1024                 # the flash writer's write pieces
BLOCKS = 3
SECTION_LEN = 2 * E + 1808   # a kernel section ending inside its third erase block
OLD = payload(4 * E, 9)      # what the kernel partition held before: an old image over four blocks

FLASH_REQUESTS = ([("read", b, None) for b in range(BLOCKS)] + [("erase", b, None) for b in range(BLOCKS)]
                  + [("write", b, p) for b in range(BLOCKS) for p in range(E // PIECE)])


def request_id(case):
    op, block, piece = case
    return "%s-block%d" % (op, block) + ("" if piece is None else "-piece%d" % piece)


def fault_for(op, block, piece):
    """The fault spec of that request: counted per kind on the kernel partition, from 1."""
    return "kernel:%s:%d" % (op, block + 1 if piece is None else block * (E // PIECE) + piece + 1)


def requests_until(op, block, piece):
    """The kernel requests of the block-preserving write up to the failing one, as the log shows them."""
    rows = []
    for b in range(BLOCKS):
        steps = [("read", b * E, E, None), ("erase", b * E, E, None)]
        steps += [("write", b * E + k * PIECE, PIECE, k) for k in range(E // PIECE)]
        for kind, offset, length, k in steps:
            failing = b == block and kind == op and (piece is None or k == piece)
            rows.append(("kernel", kind, offset, length, failing))
            if failing:
                return rows
    raise AssertionError("no such request")


@pytest.fixture
def small_block_board(make_board):
    board = make_board("board", "--erase-size", str(E))
    with open(board.file("flash", "kernel.bin"), "r+b") as f:
        f.write(OLD)
    return board


@pytest.mark.parametrize("case", FLASH_REQUESTS, ids=map(request_id, FLASH_REQUESTS))
def test_each_request_of_a_three_block_write_failing(small_block_board, tmp_path, case):
    op, block, piece = case
    board = small_block_board
    put_app_slot(board, tmp_path, 1, "intact")
    kernel = image(tmp_path, payload(SECTION_LEN - 16, 4), "kernel", "5.0.0.1")
    assert len(kernel) == SECTION_LEN
    app = image(tmp_path, app_archive("never installed"), "app", "5.0.0.2")

    status, out, err = probe(board, kernel + app, answer=b"2\n", faults=[fault_for(op, block, piece)])
    assert status == 0, err
    progress = "     " + "".join("\b\b\b\b%03d%%" % (i * 100 // BLOCKS) for i in range(block))
    assert out == (EXTRACTING + "Installing Kernel: " + progress + "Flash Write mtd %s failed.\n\n"
                   "kernel image update failed\nresult 0\n" % op)

    # The blocks before the failing one hold the new data (the third keeps the old bytes after the
    # section's end), the failing one is unchanged or, from its failing piece on, erased; the rest is old.
    new = kernel + OLD[len(kernel):]
    if op == "write":
        failing = new[block * E:block * E + piece * PIECE] + b"\xff" * (E - piece * PIECE)
    else:
        failing = OLD[block * E:(block + 1) * E]
    expected = new[:block * E] + failing + OLD[(block + 1) * E:]
    assert board.flash("kernel")[:4 * E] == expected
    assert [r for r in flash_ops(board) if r[0] == "kernel" and r[1] != "getinfo"] == requests_until(*case)
    assert slot_file(board, 2) is None

    text, status = boot_through(board)
    assert status == 0
    assert_in_order(text, "Booting image '1'\n", "APP intact running\n")


# The transfers of a boot of slot 2 on bus 1: the USB boot byte (315) is read, then the selected image
# (256), then the booted image (314) is stored. Each access connects the switch, talks to the EEPROM and
# disconnects it again.
I2C_TRANSFERS = [
    # N, what the transfer is, the message the boot prints, the slot it boots, byte 314 afterwards
    (1, "switch on, USB byte", "I2C error - device 0xa4 writing bus 1 offset 315: 5", 2, 2),
    (2, "address 315", "I2C error - device 0xa4 writing bus 1 offset 315: 5", 2, 2),
    (3, "read of 315", "I2C error - device 0xa4 @ 315, 1 bytes : 5", 2, 2),
    (4, "switch off", None, 2, 2),
    (5, "switch on, selected image", "I2C error - device 0xa4 writing bus 1 offset 256: 5", 1, 1),
    (6, "address 256", "I2C error - device 0xa4 writing bus 1 offset 256: 5", 1, 1),
    (7, "read of 256", "I2C error - device 0xa4 @ 256, 1 bytes : 5", 1, 1),
    (8, "switch off", None, 2, 2),
    (9, "switch on, booted image", "I2C error when writing bus 1 offset 314: 5", 2, 0xFF),
    (10, "write of 314", "I2C error when writing bus 1 offset 314: 5", 2, 0xFF),
    (11, "switch off", None, 2, 2),
]


def test_a_boot_makes_the_transfers_the_matrix_names(board, tmp_path):
    put_app_slot(board, tmp_path, 2)
    board.vpd_set(256, 2)
    boot_through(board)
    transfers = [line for line in board.log("i2c") if " slave " not in line]
    assert transfers == ["1 write 0x70 01", "1 write 0x52 01 3b", "1 read 0x52 ff", "1 write 0x70 00",
                         "1 write 0x70 01", "1 write 0x52 01 00", "1 read 0x52 02", "1 write 0x70 00",
                         "1 write 0x70 01", "1 write 0x52 01 3a 02", "1 write 0x70 00"]


@pytest.mark.parametrize("n,what,message,slot,booted", I2C_TRANSFERS,
                         ids=["%d-%s" % (row[0], row[1].replace(" ", "-")) for row in I2C_TRANSFERS])
def test_each_i2c_transfer_of_a_boot_not_acknowledged(board, tmp_path, n, what, message, slot, booted):
    put_app_slot(board, tmp_path, 1)
    put_app_slot(board, tmp_path, 2)
    board.vpd_set(256, 2)
    text, status = boot_through(board, "--fault", "i2c-1:transfer:%d" % n)
    assert status == 0
    errors = [line for line in text.splitlines() if line.startswith("I2C error")]
    assert errors == ([message] if message else [])
    assert_in_order(text, "Booting image '%d'\n" % slot, "APP slot%d running\n" % slot)
    assert board.vpd_get(314) == booted
    assert board.vpd_get(256) == 2  # the boot never writes the selection
    # A switch left connected by a failed disconnect is connected again by the next access: nothing else.
    assert sum(1 for line in board.log("i2c") if line.startswith("1 nak")) == (2 if n in (1, 5, 9) else 1)
