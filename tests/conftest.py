"""What every pytest run shares: a passed test's scratch directory is removed when the test ends.

A simulated board directory holds its flash partitions in full (tens of MB each), so a whole run would
otherwise leave about 24 GB behind, and pytest keeps the last three runs. A failed test keeps its directory
for a look afterwards."""
import shutil

import pytest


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
