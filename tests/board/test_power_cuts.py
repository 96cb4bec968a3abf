"""Five fixed power cuts during the USB boot's replacement install of a kernel and an application, then the
next power-on without an operator (bench/power_cuts.py cuts at every point and counts)."""
import os

import pytest

from boot_support import assert_in_order
from power_cut_support import Scenario, boot_again

HALF = "half"
WHOLE = "whole"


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
    # starting state, where (a kernel request, half or the whole slot file), then the outcome of the next power-on, what it shows, and the kernel partition
    ("unselected", "write 65536 1024", "old1", ["Booting image '1'\n", "APP old1 running\n"], "torn"),
    ("unselected", HALF, "old1", ["Booting image '1'\n", "APP old1 running\n"], "new"),
    ("selected", HALF, "old1", ["Booting image '2'\n", "Image2 CRC failed, trying Image1 now.\n",
                                "Booting image '1'\n", "APP old1 running\n"], "new"),
    ("only", HALF, "reboots", ["Booting image '1'\n", "Image1 CRC failed, trying Image2 now.\n",
                               "Failed to open Application image 2. Trying image 1.\n",
                               "Both image1 and image2 failed.\n", "[boardsim] power on: boot 2 of 2\n",
                               "Both image1 and image2 failed.\n"], "new"),
    ("only", WHOLE, "new", ["Booting image '1'\n", "APP new running\n"], "new"),
]


@pytest.mark.parametrize("state,where,outcome,shown,kernel", CUTS,
                         ids=["%s-%s" % (c[0], c[1].replace(" ", "-")) for c in CUTS])
def test_power_cut_then_power_on(scenario, tmp_path, state, where, outcome, shown, kernel):
    board = scenario.board(tmp_path / "board", state)
    target = Scenario.usb_name(state)[len("VELA512_replace"):][0]
    size = len(scenario.new_app)
    if where in (HALF, WHOLE):
        cut_at = size // 2 if where == HALF else size
        cut = "cut:user:images/image%s:%d" % (target, cut_at)
    else:
        numbers = dict((what, n) for n, what in scenario.kernel_write_requests(tmp_path / "dry", state))
        cut = "cut:flash:%d" % numbers[where]
    reached, out = scenario.install_and_cut(board, state, cut)
    assert reached, out
    slot = os.path.join(board.user, "images", "image" + target)
    if where in (HALF, WHOLE):
        with open(slot, "rb") as f:
            assert f.read() == scenario.new_app[:cut_at]  # exactly what was written before the cut
    else:
        assert not os.path.exists(slot)  # the cut came before the application section
    assert board.vpd_get(256) == {"unselected": 1, "selected": 2, "only": 1}[state]  # never recorded

    result, transcript = boot_again(board)
    assert result == outcome, transcript
    assert_in_order(transcript, *shown)
    assert scenario.kernel_state(board) == kernel
