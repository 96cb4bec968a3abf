"""Where things are (the repository, the build directory, a board's files) and the error of a bad set-up."""
import os

from .board import BoardError, load_board

# The directory that holds boardsim_lib: sim/ of a source tree, or libexec/fenixboot of an installation,
# where the build put the programs boardsim needs beside it (see cmake/packaging.cmake).
HOME = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
PYTHON = "/usr/bin/python3"  # Debian's, whatever python3 is first on PATH

try:
    from . import installed  # written into an installed boardsim_lib only
except ImportError:
    installed = None

# The source tree boardsim runs from; None once installed.
REPO = None if installed else os.path.dirname(HOME)
# The board root's shell-script stand-ins (sim/standins/root in the source tree).
STANDIN_TREE = os.path.join(HOME, "standins", "root")


class SetupError(Exception):
    """A usage or set-up problem: boardsim reports it and exits with status 2."""


def version():
    """The project's version: the VERSION file of the source tree, or the one the build recorded."""
    if installed:
        return installed.VERSION
    try:
        with open(os.path.join(REPO, "VERSION")) as f:
            return f.read().strip()
    except OSError:  # a copy of sim/ outside its tree still runs; it just cannot say which version it is
        return "unknown"


def build_dir():
    """Where the built programs are: $FENIX_BUILD, else <repo>/build, else (installed) beside boardsim_lib."""
    if os.environ.get("FENIX_BUILD"):
        return os.path.abspath(os.environ["FENIX_BUILD"])
    return HOME if installed else os.path.join(REPO, "build")


def tool_path(name):
    """A desk tool (fenix-image): in the build directory, or where an installation put its tools."""
    if installed and not os.environ.get("FENIX_BUILD"):
        return os.path.normpath(os.path.join(HOME, installed.TOOLS_DIR, name))
    return os.path.join(build_dir(), name)


def self_command():
    """How the user runs this boardsim, for the commands the messages suggest: `sim/boardsim` in a source
    tree, `boardsim` once installed (bin/boardsim is on the PATH)."""
    return "boardsim" if installed else "sim/boardsim"


def install_hint(package):
    """What to do about a missing Debian package: the source tree's set-up script installs it."""
    if REPO:
        return "install %s (bash %s)" % (package, os.path.join(REPO, "scripts", "setup.sh"))
    return "install the Debian package %s" % package


def how_to_build():
    """What to do about a missing program, for the messages that report one."""
    if installed and not os.environ.get("FENIX_BUILD"):
        return "this boardsim is installed (in %s) and its installation is incomplete: reinstall the tools " \
            "component (cmake --install BUILD --component tools), or point FENIX_BUILD at a build " \
            "directory" % HOME
    if REPO:
        return "build the project first (cmake -S %s -B %s && cmake --build %s)" % (
            REPO, build_dir(), build_dir())
    return "build it (cmake --build %s)" % build_dir()


def build_file(*names, what=None, path=None):
    """A file of the build directory (or the given path) that must exist."""
    path = path or os.path.join(build_dir(), *names)
    if not os.path.exists(path):
        raise SetupError("%s is missing%s: %s" % (path, " (it is needed for %s)" % what if what else "",
                                                   how_to_build()))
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
