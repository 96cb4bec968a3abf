"""Shared by the e500 machine's scenarios (test_e500_*.py): the board program of the PowerPC build on QEMU's
ppce500 with a real kernel (boardsim --machine e500), and what tells that its devices worked."""
import os

import pytest

from fenixsim import build_dir, ppc_build_dir

MACHINE = "e500"
E500_BUILD = os.environ.get("FENIX_E500_BUILD") or os.path.join(os.path.dirname(build_dir()), "build-e500")
PPC_BUILD = ppc_build_dir()
PROGRAM = os.path.join(PPC_BUILD, "fenixboot")

# The e500 machine's own scenarios: they run when the e500 machine is selected (pytest --machine e500|both);
# conftest.py stops the session at its start when that machine is not built.
needs_e500 = pytest.mark.needs("e500")

# What the board program says when a device request fails: none of it may show on the e500 machine, whose
# devices are real drivers.
DEVICE_ERRORS = ("Could not get MTD device info", "I2C error", "mtd erase failed", "mtd read failed",
                 "mtd write failed", "Unusable flash erase block size")


def device_errors(text):
    return [line for line in text.splitlines() if any(e in line for e in DEVICE_ERRORS)]


def boot(board, *args, **kw):
    """`boardsim boot --machine e500 BOARD ARGS...` with the PowerPC board program unless --program is given."""
    return board.boot(*args, machine=MACHINE, **kw)


def kernel_log(board):
    try:
        with open(board.file("run", "kernel.log"), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""
