"""Shared by the rescue scenarios (test_rescue_*.py): the erase question and the rescue partition writer."""

CONFIRM = "Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: "


def rescue_partition(board, data):
    """Writes data at offset 0 of the rescue partition; the rest stays as it was (erased on a new board)."""
    with open(board.file("flash", "rescue.bin"), "r+b") as f:
        f.write(data)
