"""Shared by the e500 machine's scenarios (test_e500_*.py): the board program of the PowerPC build on QEMU's
ppce500 with a real kernel (boardsim --machine e500), and what tells that its devices worked."""
import os

import pytest

from fenixsim import build_dir

MACHINE = "e500"
E500_BUILD = os.environ.get("FENIX_E500_BUILD") or os.path.join(os.path.dirname(build_dir()), "build-e500")
PPC_BUILD = os.environ.get("FENIX_PPC_BUILD") or os.path.join(os.path.dirname(build_dir()), "build-ppc")
PROGRAM = os.path.join(PPC_BUILD, "fenixboot")

needs_e500 = pytest.mark.skipif(
    not (os.path.exists(os.path.join(E500_BUILD, "vmlinux")) and os.path.exists(PROGRAM)),
    reason="no e500 machine build at %s or PowerPC build at %s (scripts/build-e500.sh, cmake --preset ppc)"
    % (E500_BUILD, PPC_BUILD))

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
