"""Five fixed power cuts during the USB boot's replacement install of a kernel and an application, then the
next power-on without an operator (bench/power_cuts.py cuts at every point and counts)."""
import os

import pytest

from boot_support import assert_in_order
from power_cut_support import STATES, Scenario, boot_again

pytestmark = pytest.mark.needs("cuts")

HALF = "half"
RENAMED = "renamed"


@pytest.fixture(scope="module")
def scenario(tmp_path_factory):
    return Scenario(tmp_path_factory.mktemp("images"), by_usb_boot=True)


def test_the_kernel_section_costs_three_blocks_of_requests(scenario, tmp_path):
    requests = scenario.kernel_write_requests(tmp_path / "board", "unselected")
    # Each block: its read, its erase, then 64 pieces of 1024 bytes.
    assert [what for _, what in requests] == [
        w for b in range(3) for w in ["read %d 65536" % (b * 65536), "erase %d 65536" % (b * 65536)]
        + ["write %d 1024" % (b * 65536 + k * 1024) for k in range(64)]]


CUTS = [
    # starting state, where (a kernel request, half of the slot's new file, or the directory's flush after
    # the new file's rename over the slot file), then the outcome of the next power-on, what it shows, and
    # the kernel partition
    ("unselected", "write 65536 1024", "old1", ["Booting image '1'\n", "APP old1 running\n"], "torn"),
    ("unselected", HALF, "old1", ["Booting image '1'\n", "APP old1 running\n"], "new"),
    ("selected", HALF, "old2", ["Booting image '2'\n", "APP old2 running\n"], "new"),
    ("only", HALF, "old1", ["Booting image '1'\n", "APP old1 running\n"], "new"),
    ("only", RENAMED, "new", ["Booting image '1'\n", "APP new running\n"], "new"),
]


def read(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("state,where,outcome,shown,kernel", CUTS,
                         ids=["%s-%s" % (c[0], c[1].replace(" ", "-")) for c in CUTS])
def test_power_cut_then_power_on(scenario, tmp_path, state, where, outcome, shown, kernel):
    board = scenario.board(tmp_path / "board", state)
    target = STATES[state]["target"]
    new_file = Scenario.new_file(state)
    size = len(scenario.new_app)
    if where == HALF:
        cut = "cut:user:%s:%d" % (new_file, size // 2)
    elif where == RENAMED:
        cut = "cut:user:images:fsync"
    else:
        numbers = dict((what, n) for n, what in scenario.kernel_write_requests(tmp_path / "dry", state))
        cut = "cut:flash:%d" % numbers[where]
    reached, out = scenario.install_and_cut(board, state, cut)
    assert reached, out
    slot = os.path.join(board.user, "images", "image%d" % target)
    old = scenario.old_apps.get(STATES[state]["slots"].get(target))
    if where == HALF:
        assert read(os.path.join(board.user, new_file)) == scenario.new_app[:size // 2]
        assert read(slot) == old  # the slot file is as it was
    elif where == RENAMED:
        assert read(slot) == scenario.new_app
        assert read(os.path.join(board.user, new_file)) is None
    else:
        assert read(slot) == old  # the cut came before the application section
        assert read(os.path.join(board.user, new_file)) is None
    assert board.vpd_get(256) == STATES[state]["selected"]  # never recorded

    result, transcript = boot_again(board)
    assert result == outcome, transcript
    assert_in_order(transcript, *shown)
    assert "CRC failed" not in transcript
    assert scenario.kernel_state(board) == kernel
