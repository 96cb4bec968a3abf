"""`cmake --install` of the tools component into a staging directory, as a package build does it
(DESTDIR, prefix /usr), and the installed programs run from there with no build directory named."""
import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("FENIX_BUILD", REPO / "build")).resolve()
VERSION = (REPO / "VERSION").read_text().strip()
SIM_BUILT = (BUILD / "boardsim-devices").exists()
needs_sim = pytest.mark.skipif(not SIM_BUILT, reason="the simulator is not built in %s" % BUILD)


@pytest.fixture(scope="module")
def stage(tmp_path_factory):
    """The staging directory; the installed tree is under <stage>/usr."""
    if not (BUILD / "cmake_install.cmake").exists():
        pytest.fail("%s is not a configured build directory (set FENIX_BUILD)" % BUILD)
    root = tmp_path_factory.mktemp("stage")
    done = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", "/usr", "--component", "tools"],
                          env=dict(os.environ, DESTDIR=str(root)), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return root


def installed_env():
    """The caller's environment without FENIX_BUILD: the installed programs must find their own files."""
    return {k: v for k, v in os.environ.items() if k != "FENIX_BUILD"}


def run_installed(stage, *args, **kw):
    return subprocess.run([str(a) for a in args], env=installed_env(), cwd=stage, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, **kw)


def is_executable(path):
    return path.is_file() and os.stat(path).st_mode & stat.S_IXUSR


def test_fenix_image_is_installed_and_shows_the_version(stage):
    tool = stage / "usr/bin/fenix-image"
    assert is_executable(tool)
    done = run_installed(stage, tool, "--version", timeout=30)
    assert (done.returncode, done.stdout) == (0, "fenix-image (fenixboot) %s\n" % VERSION)


def test_native_board_program_stays_off_the_path(stage):
    # It runs the board's commands (mount, reboot) where it runs: never into a desk machine's sbin or bin.
    assert not (stage / "usr/sbin").exists()
    assert sorted(p.name for p in (stage / "usr/bin").iterdir()) == (
        ["boardsim", "fenix-image"] if SIM_BUILT else ["fenix-image"])


@needs_sim
def test_simulator_files_are_installed_under_libexec(stage):
    home = stage / "usr/libexec/fenixboot"
    link = stage / "usr/bin/boardsim"
    assert link.is_symlink() and os.readlink(link) == "../libexec/fenixboot/boardsim"
    for program in ("boardsim", "boardsim-devices", "fenixboot", "standins/flash_eraseall", "standins/rx"):
        assert is_executable(home / program), program
    assert (home / "standins/libduma.so.0.0.0").is_file()
    for module in (REPO / "sim/boardsim_lib").glob("*.py"):
        assert (home / "boardsim_lib" / module.name).read_bytes() == module.read_bytes(), module.name
    assert (home / "boardsim_lib/installed.py").is_file()
    tree = REPO / "sim/standins/root"
    for source in (p for p in tree.rglob("*") if p.is_file()):
        target = home / "standins/root" / source.relative_to(tree)
        assert target.read_bytes() == source.read_bytes(), target
        assert stat.S_IMODE(target.stat().st_mode) == stat.S_IMODE(source.stat().st_mode), target


@needs_sim
def test_installed_boardsim_shows_the_version(stage):
    done = run_installed(stage, stage / "usr/bin/boardsim", "--version", timeout=30)
    assert (done.returncode, done.stdout) == (0, "boardsim (fenixboot) %s\n" % VERSION)


@needs_sim
@pytest.mark.skipif(os.geteuid() != 0, reason="booting the simulated board needs root (namespaces, mounts)")
def test_installed_boardsim_runs_the_demo_from_its_own_files(stage):
    # The demo uses every installed piece: fenix-image for the images, the device emulator, the stand-ins
    # of the root filesystem and the board program, all found from bin/boardsim alone.
    done = run_installed(stage, stage / "usr/bin/boardsim", "demo", "--boots", "1", timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Demo application: image 1, version 1.0.0.1" in done.stdout
    assert (stage / "demo-board/user/images/image2").is_file()
    # The hint names the installed command, not the source tree's.
    assert "(`boardsim vpd %s 256=2` selects slot 2)" % (stage / "demo-board") in done.stdout


@needs_sim
def test_installed_boardsim_names_itself_as_installed_in_its_hints(stage, tmp_path):
    tree = tmp_path / "usr"
    shutil.copytree(stage / "usr", tree, symlinks=True)
    (tree / "bin/fenix-image").unlink()
    board = tmp_path / "board"
    done = run_installed(stage, tree / "bin/boardsim", "status", board, timeout=30)
    assert (done.returncode, done.stderr) == (2, "boardsim status: no board at %s: make one with `boardsim new "
                                                 "%s`\n" % (board, board))
    assert run_installed(stage, tree / "bin/boardsim", "new", board, timeout=30).returncode == 0
    (board / "user/images/image1").write_bytes(b"a slot file for fenix-image to list")
    done = run_installed(stage, tree / "bin/boardsim", "status", board, timeout=30)
    assert done.returncode == 2
    assert done.stderr == ("boardsim status: %s is missing (it is needed for listing the sections of slots and "
                           "partitions): this boardsim is installed (in %s) and its installation is incomplete: "
                           "reinstall the tools component (cmake --install BUILD --component tools), or point "
                           "FENIX_BUILD at a build directory\n" % (tree / "bin/fenix-image", tree / "libexec/fenixboot"))
