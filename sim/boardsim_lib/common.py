"""Where things are (the repository, the build directory, a board's files) and the error of a bad set-up."""
import os

from .board import BoardError, load_board

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
PYTHON = "/usr/bin/python3"  # Debian's, whatever python3 is first on PATH


class SetupError(Exception):
    """A usage or set-up problem: boardsim reports it and exits with status 2."""


def build_dir():
    """The build directory: $FENIX_BUILD, else <repo>/build."""
    return os.path.abspath(os.environ.get("FENIX_BUILD") or os.path.join(REPO, "build"))


def build_file(*names, what=None):
    """A file of the build directory that must exist."""
    path = os.path.join(build_dir(), *names)
    if not os.path.exists(path):
        raise SetupError("%s is missing: build the project first (cmake -S %s -B %s && cmake --build %s)%s"
                         % (path, REPO, build_dir(), build_dir(), " for " + what if what else ""))
    return path


class Board:
    """A board directory made by `boardsim new`: flash, EEPROM, /user and the lab's TFTP root persist in it;
    BOARD/run holds what one boot uses (its root filesystem, logs) and is laid out afresh."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        try:
            load_board(self.path)
        except BoardError as e:
            raise SetupError(str(e)) from None
        self.user = os.path.join(self.path, "user")
        self.tftp = os.path.join(self.path, "tftp")
        self.run = os.path.join(self.path, "run")
        self.root = os.path.join(self.run, "root")
        self.devices = os.path.join(self.run, "devices")
        self.lock = os.path.join(self.run, "lock")
        for d in (self.user, self.tftp, self.run):
            if os.path.lexists(d) and not os.path.isdir(d):
                raise SetupError("%s is not a directory: the board keeps %s there (move the file away)"
                                 % (d, {"user": "its /user", "tftp": "the lab's TFTP files",
                                        "run": "the state of its runs"}[os.path.basename(d)]))
            os.makedirs(d, exist_ok=True)
