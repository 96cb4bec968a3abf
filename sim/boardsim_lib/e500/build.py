"""Where the e500 machine's parts are: the kernel, busybox and the board's programs that sim/e500/build.sh
makes (build-e500/), the board's set-up scripts (sim/e500/board), and the PowerPC board program
(build-ppc/fenixboot)."""
import os

from ..common import HOME, REPO, SetupError, build_dir

E500_SOURCES = os.path.join(HOME, "e500")  # sim/e500: the build script, the configurations, board/
BOARD_SOURCES = os.path.join(E500_SOURCES, "board")
QEMU = "qemu-system-ppc"
PPC_SYSROOT = "/usr/powerpc-linux-gnu"  # Debian's PowerPC C library (the DUMA stand-in is a shared object)


def e500_dir():
    """$FENIX_E500_BUILD, else build-e500 beside the build directory (<repo>/build-e500)."""
    if os.environ.get("FENIX_E500_BUILD"):
        return os.path.abspath(os.environ["FENIX_E500_BUILD"])
    if REPO and not os.environ.get("FENIX_BUILD"):
        return os.path.join(REPO, "build-e500")
    return os.path.join(os.path.dirname(build_dir()), "build-e500")


def ppc_dir():
    """$FENIX_PPC_BUILD, else build-ppc beside the build directory."""
    if os.environ.get("FENIX_PPC_BUILD"):
        return os.path.abspath(os.environ["FENIX_PPC_BUILD"])
    return os.path.join(os.path.dirname(build_dir()), "build-ppc")


def how_to_build():
    script = os.path.join(REPO, "scripts", "build-e500.sh") if REPO else "sim/e500/build.sh"
    return "build the e500 machine first (%s)" % script


def part(*names):
    """A file the e500 build made; SetupError when it is missing."""
    path = os.path.join(e500_dir(), *names)
    if not os.path.exists(path):
        raise SetupError("%s is missing: %s" % (path, how_to_build()))
    return path


def default_program():
    path = os.path.join(ppc_dir(), "fenixboot")
    if not os.path.exists(path):
        raise SetupError("%s is missing: build the PowerPC board program first (cmake --preset ppc && "
                         "cmake --build --preset ppc), or give --program" % path)
    return path
