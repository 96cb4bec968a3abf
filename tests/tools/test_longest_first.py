"""The parallel pytest run starts the longest tests first: tests/conftest.py orders each worker's tests by the
durations table, longest first (unknown ones first of all), hands them out one at a time, and
--write-durations writes the table. Checked on a scratch test tree with the project's conftest.py and a
durations table of its own, under real pytest-xdist workers."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
# Without the variables of the xdist worker this test itself may run in (PYTEST_XDIST_WORKER, ...).
SCRATCH_ENV = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}

TESTS = '''
import os, time

import pytest

def record(name):
    with open(os.environ["STARTS"], "a") as f:
        f.write("%s %s\\n" % (os.environ.get("PYTEST_XDIST_WORKER", "-"), name))
    time.sleep(0.2)

@pytest.mark.parametrize("n", range(16), ids="n{:02d}".format)
def test_known(n):
    record("known%d" % n)

def test_new():
    record("new")

def test_skipped():
    pytest.skip("not here")
'''


SKIPPED = "test_scratch.py::test_skipped"


def known(n):
    return "test_scratch.py::test_known[n%02d]" % n


@pytest.fixture
def scratch(tmp_path):
    root = tmp_path / "tests"
    root.mkdir()
    shutil.copy(REPO / "tests/conftest.py", root / "conftest.py")
    (root / "test_scratch.py").write_text(TESTS)
    # known0 is the shortest and known15 the longest; the skipped test shorter still.
    table = {known(n): n + 0.5 for n in range(16)}
    table[SKIPPED] = 0.1
    (root / "durations.json").write_text(json.dumps(table))
    return root


def run_pytest(root, *args):
    starts = root.parent / "starts"
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", *args],
                          cwd=root, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
                          env=dict(SCRATCH_ENV, STARTS=str(starts)))
    assert done.returncode == 0, done.stdout + done.stderr
    runs = {}
    for line in starts.read_text().splitlines():
        worker, name = line.split()
        runs.setdefault(worker, []).append(name)
    return runs


def test_each_worker_starts_with_the_longest_and_takes_one_test_at_a_time(scratch):
    runs = run_pytest(scratch, "-n", "2")
    assert sorted(runs) == ["gw0", "gw1"]
    # The test the table does not know and the longest known one start at once, one on each worker.
    assert sorted(r[0] for r in runs.values()) == ["known15", "new"]
    order = ["new"] + ["known%d" % n for n in range(15, -1, -1)]
    for r in runs.values():
        assert r == sorted(r, key=order.index)
    # One at a time: neither worker holds a run of the table's tests that the other one skipped over.
    assert sorted(r[1] for r in runs.values()) == ["known13", "known14"]


def test_a_run_in_one_process_keeps_the_files_order(scratch):
    runs = run_pytest(scratch)
    assert runs == {"-": ["known%d" % n for n in range(16)] + ["new"]}


def test_write_durations_updates_the_rows_of_the_tests_that_ran(scratch, tmp_path):
    table = scratch / "durations.json"
    run_pytest(scratch, "-n", "2", "-k", "n03 or new or skipped", "--write-durations=%s" % table)
    written = json.loads(table.read_text())
    assert set(written) == {known(n) for n in range(16)} | {SKIPPED, "test_scratch.py::test_new"}
    assert 0.2 <= written["test_scratch.py::test_new"] < 30
    assert 0.2 <= written[known(3)] < 30
    assert written[known(4)] == 4.5      # not run: kept as it was
    assert written[SKIPPED] == 0.1       # skipped: likewise
