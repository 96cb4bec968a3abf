"""Fixtures of the board tests: fresh board directories for the simulator (see fenixsim.py)."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fenixsim import SimBoard, build_file  # noqa: E402


def pytest_sessionstart(session):
    if os.geteuid() != 0:
        pytest.exit("the board tests run as root: the simulator makes namespaces and mounts", returncode=2)
    missing = [n for n in ("boardsim-devices", "standins/flash_eraseall") if not os.path.exists(build_file(n))]
    if missing:
        pytest.exit("build the project first (cmake --build): missing %s" % ", ".join(map(build_file, missing)),
                    returncode=2)


@pytest.fixture
def board(tmp_path):
    """A fresh board (boardsim new, everything erased) in the test's own directory."""
    return SimBoard.new(tmp_path / "board")


@pytest.fixture
def make_board(tmp_path):
    """make_board(name="board", *new_args): another fresh board, e.g. with `--size kernel=65536`."""
    def make(name="board", *new_args):
        return SimBoard.new(tmp_path / name, *new_args)
    return make
