"""The project's scripts on a machine shared with other work: FENIX_JOBS caps their parallel jobs, and a value
that is no number of jobs stops them before they install or build anything."""
import os
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("script", ["scripts/test.sh", "scripts/demo.sh"])
@pytest.mark.parametrize("jobs", ["0", "x", "-1", "2.5", "4 4", "08"])
def test_a_bad_fenix_jobs_stops_the_script_before_it_does_anything(script, jobs):
    done = subprocess.run(["bash", str(REPO / script)], env=dict(os.environ, FENIX_JOBS=jobs),
                          capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert done.returncode == 2
    assert done.stderr == "%s: FENIX_JOBS=%s: give a whole number of jobs from 1\n" % (script, jobs)
    assert done.stdout == ""  # no stage began

