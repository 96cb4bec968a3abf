"""scripts/test.sh in stages: a named stage runs with the stages it needs, an unknown name stops the script
before anything runs, and a failed stage stops only the stages that need it. The stage runs below are of a
copy of the script in a scratch tree whose cmake, ctest and setup are stand-ins that record their calls and
fail where told, so the script's own order and reporting are what is checked, in seconds."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
STAGES = "setup release layers ppc asan clang fuzz install pytest e500"
USAGE = "usage: scripts/test.sh [STAGE...]   stages: %s (none named: all)\n" % STAGES

STAND_IN = """#!/bin/bash
# Records the call; fails for a preset named in FAIL_PRESETS.
echo "$(basename "$0") $*" >>"$CALLS"
prev=
for a in "$@"; do
  if [ "$prev" = --preset ] && [[ " $FAIL_PRESETS " == *" $a "* ]]; then echo "stand-in: $a fails"; exit 1; fi
  prev=$a
done
echo "stand-in: $(basename "$0") $* done"
"""


@pytest.mark.parametrize("args", [["bogus"], ["release", "bogus"], ["RELEASE"], [""], ["pytest", "e50"]])
def test_an_unknown_stage_is_a_usage_error_before_any_stage_runs(args, tmp_path):
    done = subprocess.run(["bash", str(REPO / "scripts/test.sh"), *args], capture_output=True, text=True,
                          timeout=30, stdin=subprocess.DEVNULL)
    bad = next(a for a in args if a not in STAGES.split())
    assert done.returncode == 2
    assert done.stderr == "scripts/test.sh: no stage '%s'\n%s" % (bad, USAGE)
    assert done.stdout == ""


def test_help_lists_the_stages():
    done = subprocess.run(["bash", str(REPO / "scripts/test.sh"), "--help"], capture_output=True, text=True,
                          timeout=30, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stdout, done.stderr) == (0, USAGE, "")


@pytest.fixture
def tree(tmp_path):
    """A scratch tree holding scripts/test.sh, with stand-ins for setup, the layer check, cmake and ctest."""
    root = tmp_path / "tree"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(REPO / "scripts/test.sh", root / "scripts/test.sh")
    (root / "scripts/setup.sh").write_text('echo "setup $*" >>"$CALLS"\n')
    (root / "scripts/check_layers.py").write_text("print('layers: stand-in')\n")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("cmake", "ctest"):
        (bin_dir / name).write_text(STAND_IN)
        (bin_dir / name).chmod(0o755)
    return root


def run_stages(tree, *stages, fail=(), jobs="3"):
    calls = tree.parent / "calls"
    env = dict(os.environ, PATH="%s:%s" % (tree.parent / "bin", os.environ["PATH"]), CALLS=str(calls),
               FAIL_PRESETS=" ".join(fail))
    env.pop("FENIX_JOBS", None)
    if jobs is not None:
        env["FENIX_JOBS"] = jobs
    done = subprocess.run(["bash", str(tree / "scripts/test.sh"), *stages], capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL, env=env)
    table = {}
    for line in done.stdout.splitlines():
        m = re.match(r"(\w+) +(ok|FAILED \(status \d+\)|not run \(needs \w+\)|FAILED) +", line)
        if m:
            table[m.group(1)] = m.group(2)
    return done, table, calls.read_text().splitlines() if calls.exists() else []


def test_a_named_stage_runs_the_stages_it_needs_first(tree):
    done, table, calls = run_stages(tree, "layers")
    assert done.returncode == 0, done.stdout + done.stderr
    assert table == {"setup": "ok", "release": "ok", "layers": "ok", "all": "ok"}
    assert calls == ["setup ",
                     "cmake --preset native -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
                     if shutil.which("ccache") else
                     "cmake --preset native -UCMAKE_C_COMPILER_LAUNCHER -UCMAKE_CXX_COMPILER_LAUNCHER",
                     "cmake --build --preset native -j3",
                     "cmake --build build -j3 --target layer_link_check"]
    assert (tree / "build/test-logs/layers.log").read_text() == (
        "layers: stand-in\nstand-in: cmake --build build -j3 --target layer_link_check done\n")


def test_a_failed_stage_stops_only_the_stages_that_need_it(tree):
    done, table, calls = run_stages(tree, "asan", "clang", "layers", fail=["native"])
    assert done.returncode == 1
    assert table == {"setup": "ok", "release": "FAILED (status 1)", "layers": "not run (needs release)",
                     "asan": "ok", "clang": "ok", "all": "FAILED"}
    assert "ctest --preset asan -j3" in calls and "ctest --preset clang -j3" in calls
    assert not any("layer_link_check" in c for c in calls)
    # The failed stage's log once when it ended and again after the last stage, before the table.
    out = done.stdout
    assert out.count("stand-in: native fails\n") == 2
    again = out.index("==== the log of the failed stage release")
    assert out.index("---- clang: ok") < again < out.index("stage    status")


def test_the_builds_take_turns_in_their_lane(tree):
    done, table, calls = run_stages(tree, "asan", "clang", "ppc")
    assert done.returncode == 0, done.stdout + done.stderr
    builds = [c.split()[3] for c in calls if c.startswith("cmake --build --preset")]
    assert builds == ["ppc", "asan", "clang"]
    ends = [m.group(1) for m in re.finditer(r"^---- (\w+): ok", done.stdout, re.M)]
    assert ends == ["setup", "ppc", "asan", "clang"]


@pytest.mark.parametrize("cores, jobs, workers", [(1, None, 6), (2, None, 12), (7, None, 32), (2, "3", 3),
                                                   (2, "40", 12)])
def test_pytest_runs_six_workers_a_core_at_most_32_and_at_most_fenix_jobs(tree, cores, jobs, workers):
    mine = os.sched_getaffinity(0)
    if len(mine) < cores:
        pytest.skip("needs %d processors to run the script on" % cores)
    os.sched_setaffinity(0, sorted(mine)[:cores])   # the script's nproc counts the processors it may run on
    try:
        done, table, _ = run_stages(tree, "pytest", jobs=jobs)
    finally:
        os.sched_setaffinity(0, mine)
    # The scratch tree has no tests: the stage fails after it started pytest.
    assert table["pytest"] != "ok"
    assert (tree / "build/test-logs/pytest.log").read_text().startswith(
        "pytest: %d workers on %d cores\n" % (workers, cores))
