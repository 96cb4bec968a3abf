"""What every pytest run shares.

A passed test's scratch directory is removed when the test ends. A simulated board directory holds its flash
partitions in full (tens of MB each), so a whole run would otherwise leave about 24 GB behind, and pytest
keeps the last three runs. A failed test keeps its directory for a look afterwards.

Longest scenarios first: the board scenarios mostly wait (the bring-up, the key polls, the mount wait), so a
parallel run (pytest-xdist, -n N) is as short as its longest worker. Each worker orders the collected tests
by the times in tests/durations.json, longest first, and the scheduler below hands them out one at a time,
so the long ones start at once and the short ones fill in around them. A test the table does not know yet
counts as the longest: started early, a short one costs nothing, while a long one started last would be
the run's tail. Refresh the table from a whole run:

    FENIX_BUILD=$PWD/build /usr/bin/python3 -m pytest -n 12 -p no:cacheprovider \\
        --write-durations=tests/durations.json tests/tools tests/board

(a run of some tests only updates their rows and keeps the others)."""
import json
import math
import shutil
from pathlib import Path

import pytest

DURATIONS = Path(__file__).resolve().parent / "durations.json"


def pytest_addoption(parser):
    # The board scenarios' option (tests/board/conftest.py reads it) lives here, with the other options of
    # the run: pytest knows the options of this file before it reads the command line, where an option
    # of tests/board/conftest.py is only known once a path of that directory came first.
    parser.addoption("--machine", choices=("desk", "e500", "both"), default="desk",
                     help="the machines the board scenarios run on (default desk)")
    parser.addoption("--write-durations", metavar="PATH", default=None,
                     help="write each test's time (setup, call and teardown, in seconds) into the JSON table "
                          "PATH (tests/durations.json orders parallel runs longest first)")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.fenix_passed = report.passed


@pytest.fixture(autouse=True)
def _remove_scratch_of_passed_test(request, tmp_path):
    yield
    if getattr(request.node, "fenix_passed", False):
        shutil.rmtree(tmp_path, ignore_errors=True)


def read_durations(path=DURATIONS):
    try:
        with open(path) as f:
            return {k: float(v) for k, v in json.load(f).items()}
    except FileNotFoundError:
        return {}


def longest_first(items, durations):
    """items ordered by their time in durations, longest first; unknown ones first of all, in their order."""
    return sorted(items, key=lambda item: -durations.get(item.nodeid, math.inf))


def pytest_collection_modifyitems(session, config, items):
    # Only in a parallel run's workers: a run in one process keeps the files' order, in which module-scoped
    # fixtures are made once.
    if hasattr(config, "workerinput"):
        items[:] = longest_first(items, read_durations())


class _DurationsRecorder:
    def __init__(self, path):
        self.path = Path(path)
        self.took = {}
        self.skipped = set()

    def pytest_runtest_logreport(self, report):
        if report.skipped:
            self.skipped.add(report.nodeid)
        self.took[report.nodeid] = self.took.get(report.nodeid, 0.0) + report.duration

    def pytest_sessionfinish(self, session):
        table = read_durations(self.path)
        table.update({k: round(v, 1) for k, v in self.took.items() if k not in self.skipped})
        self.path.write_text(json.dumps(dict(sorted(table.items())), indent=0) + "\n")


def pytest_configure(config):
    path = config.getoption("--write-durations")
    # The controller of a parallel run (or the only process) sees every test's reports; workers write nothing.
    if path and not hasattr(config, "workerinput"):
        config.pluginmanager.register(_DurationsRecorder(path), "fenix-durations")


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    if config.getoption("dist") == "load":
        return _OneAtATime(config, log)
    return None


def _one_at_a_time():
    from xdist.scheduler import LoadScheduling

    class OneAtATime(LoadScheduling):
        """--dist load handing out the tests in collection order one at a time: a worker runs a test only
        once it holds the next one (or is told to stop), so each holds two, the running one and the next."""

        def check_schedule(self, node, duration=0):
            if node.shutting_down:
                return
            if self.pending:
                missing = 2 - len(self.node2pending[node])
                if missing > 0:
                    self._send_tests(node, missing)
            else:
                node.shutdown()

        def schedule(self):
            assert self.collection_is_completed
            if self.collection is not None:
                for node in self.nodes:
                    self.check_schedule(node)
                return
            if not self._check_nodes_have_same_collection():
                self.log("**Different tests collected, aborting run**")
                return
            self.collection = list(self.node2collection.values())[0]
            self.pending[:] = range(len(self.collection))
            # One test to each worker in turn, then a second each: the longest are the first to start.
            for _ in range(2):
                for node in self.nodes:
                    self._send_tests(node, 1)
            if not self.pending:
                for node in self.nodes:
                    node.shutdown()

    return OneAtATime


def _OneAtATime(config, log):
    return _one_at_a_time()(config, log)
