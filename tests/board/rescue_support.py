"""Shared by the rescue scenarios (test_rescue_*.py, test_serial_rescue.py): the board that boots into the
rescue menu, the erase question and the rescue partition writer."""
import pytest

from boot_support import put_app_slot

CONFIRM = "Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: "


@pytest.fixture
def rescue_board(board, tmp_path):
    """The boot environment asks for the rescue menu; slot 1 holds a good application and is selected.
    A test module takes it by importing it."""
    board.env("diagnostics=rescue")
    put_app_slot(board, tmp_path, 1, "slot1")
    board.vpd_set(256, 1)
    return board


def rescue_partition(board, data):
    """Writes data at offset 0 of the rescue partition; the rest stays as it was (erased on a new board)."""
    with open(board.file("flash", "rescue.bin"), "r+b") as f:
        f.write(data)
