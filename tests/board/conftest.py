"""Fixtures of the board tests: fresh board directories for the simulator (see fenixsim.py), on the machines
`--machine desk|e500|both` selects (default desk).

Every scenario runs once on each selected machine (its id ends in [desk] or [e500], the `machine` fixture
names it). A scenario that needs what only some machines have says so with a marker, and runs on those:

    @pytest.mark.needs("faults")                          # one of NEEDS below
    @pytest.mark.needs("desk_only", reason="...")         # a machine's own scenario, with why

On a machine without it the scenario is skipped with "not on MACHINE: needs NEED (...)", and the summary at
the end of the session lists per machine what ran and what did not, and why.
"""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e500_support import E500_BUILD, PROGRAM  # noqa: E402
from fenixsim import SimBoard, build_file  # noqa: E402

MACHINES = ("desk", "e500")

# What a scenario may need: the machines that have it, and what it is.
NEEDS = {
    "faults": (("desk",), "the desk's device faults: I2C, flash and mount failures of its emulator"),
    "cuts": (("desk",), "power cuts at the program's own flash and /user requests"),
    "flash_log": (("desk",), "the record of flash requests, BOARD/run/flash.log"),
    "host_progs": (("desk",), "a program of tests/board/progs built for the host"),
    "desk_only": (("desk",), "the desk machine's own workings"),
    "e500": (("e500",), "the e500 machine's own workings"),
}

SKIP_PREFIX = "not on "


def selected_machines(config):
    chosen = config.getoption("--machine")
    return MACHINES if chosen == "both" else (chosen,)


def pytest_configure(config):
    config.addinivalue_line("markers", "needs(NEED, ..., reason=...): what the scenario needs of a machine, "
                                       "one of: " + ", ".join(sorted(NEEDS)))


def pytest_sessionstart(session):
    if os.geteuid() != 0:
        pytest.exit("the board tests run as root: the simulator makes namespaces and mounts", returncode=2)
    missing = [n for n in ("boardsim-devices", "standins/flash_eraseall") if not os.path.exists(build_file(n))]
    if missing:
        pytest.exit("build the project first (cmake --build): missing %s" % ", ".join(map(build_file, missing)),
                    returncode=2)
    if "e500" in selected_machines(session.config):
        missing = [p for p in (os.path.join(E500_BUILD, "vmlinux"), PROGRAM) if not os.path.exists(p)]
        if missing:
            pytest.exit("--machine %s: the e500 machine is not built: missing %s (cmake --preset ppc && "
                        "cmake --build --preset ppc; bash scripts/build-e500.sh)"
                        % (session.config.getoption("--machine"), ", ".join(missing)), returncode=2)


@pytest.fixture
def machine():
    """The machine this run of the scenario is on: "desk" or "e500" (parametrized, see the module)."""
    raise AssertionError("the machine is a parameter of every board scenario (pytest_generate_tests)")


def pytest_generate_tests(metafunc):
    if "machine" in metafunc.fixturenames:
        machines = selected_machines(metafunc.config)
        metafunc.parametrize("machine", machines, ids=machines)


def needs_of(item):
    """The needs the scenario's markers name: [(need, reason or None)]."""
    found = []
    for mark in item.iter_markers("needs"):
        for need in mark.args:
            if need not in NEEDS:
                raise pytest.UsageError("%s: unknown need %r (one of %s)" % (item.nodeid, need, sorted(NEEDS)))
            found.append((need, mark.kwargs.get("reason")))
    return found


def pytest_collection_modifyitems(config, items):
    for item in items:
        spec = getattr(item, "callspec", None)
        on = spec.params.get("machine") if spec else None
        if on is None:
            continue
        item.user_properties.append(("machine", on))
        for need, reason in needs_of(item):
            if on not in NEEDS[need][0]:
                item.add_marker(pytest.mark.skip(reason="%s%s: needs %s (%s)" % (
                    SKIP_PREFIX, on, need, reason or NEEDS[need][1])))
                break


@pytest.fixture(autouse=True)
def _on_a_machine(machine):
    """Makes every board scenario a scenario of a machine."""


@pytest.fixture
def board(tmp_path, machine):
    """A fresh board (boardsim new, everything erased) in the test's own directory, booted on `machine`."""
    return SimBoard.new(tmp_path / "board", machine=machine)


@pytest.fixture
def make_board(tmp_path, machine):
    """make_board(name="board", *new_args): another fresh board, e.g. with `--size kernel=65536`."""
    def make(name="board", *new_args):
        return SimBoard.new(tmp_path / name, *new_args, machine=machine)
    return make


def _skip_reason(report):
    longrepr = report.longrepr
    if isinstance(longrepr, tuple) and len(longrepr) == 3:
        reason = str(longrepr[2])
        return reason[len("Skipped: "):] if reason.startswith("Skipped: ") else reason
    return None


def pytest_terminal_summary(terminalreporter):
    ran = {}
    not_run = {}
    for outcome in ("passed", "failed", "error", "skipped", "xfailed", "xpassed"):
        for report in terminalreporter.stats.get(outcome, []):
            props = dict(getattr(report, "user_properties", ()) or ())
            on = props.get("machine")
            if on is None or (report.when != "call" and outcome in ("passed",)):
                continue
            reason = _skip_reason(report) if outcome == "skipped" else None
            if reason is not None and reason.startswith(SKIP_PREFIX):
                not_run.setdefault(on, {}).setdefault(reason.split(": ", 1)[1], []).append(report.nodeid)
                continue
            ran.setdefault(on, {}).setdefault(outcome, set()).add(report.nodeid)
    if not ran and not not_run:
        return
    terminalreporter.section("board scenarios per machine")
    for on in MACHINES:
        if on not in ran and on not in not_run:
            continue
        counts = ran.get(on, {})
        every = set().union(*counts.values()) if counts else set()
        detail = ", ".join("%d %s" % (len(v), k) for k, v in sorted(counts.items()))
        terminalreporter.write_line("%s: %d scenarios ran (%s)" % (on, len(every), detail or "none"))
        for why, ids in sorted(not_run.get(on, {}).items()):
            terminalreporter.write_line("  not run on %s, %s: %d" % (on, why, len(ids)))
            for nodeid in sorted(ids):
                terminalreporter.write_line("    " + nodeid)
