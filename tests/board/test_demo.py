"""boardsim demo: a fresh board with an application image in each slot, booted by fenixboot."""
import os

import pytest

from fenixsim import BOARDSIM, PYTHON, boardsim, boardsim_env, build_file, machine_args

pytestmark = pytest.mark.skipif(not os.path.exists(build_file("fenixboot")), reason="no fenixboot built")


def test_demo_boots_the_selected_image_and_the_other_after_a_vpd_change(tmp_path, machine):
    import subprocess
    demo = tmp_path / "demo"
    done = subprocess.run([PYTHON, BOARDSIM, "demo", str(demo), *machine_args(machine)], capture_output=True,
                          text=True, timeout=120, env=boardsim_env(), stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Demo application: image 1, version 1.0.0.1 (DEMO_GREETING=hello-from-image-1)" in done.stdout
    assert "[boardsim] boot 1 ended: exit status 0" in done.stdout
    boardsim("vpd", demo, "256=2")
    done = boardsim("boot", demo, *machine_args(machine), input=b"")
    assert b"Demo application: image 2, version 1.0.0.2" in done.stdout


def test_demo_does_not_take_over_a_directory_of_something_else(tmp_path):
    (tmp_path / "mine").mkdir()
    done = boardsim("demo", tmp_path / "mine", check=False)
    assert done.returncode == 2 and b"is not a demo board" in done.stderr
