"""scripts/setup.sh's install of missing packages, with stand-ins for dpkg-query (every package missing) and
apt-get on PATH and its system paths moved into the test's directory: the policy file that keeps package
scripts from starting services is gone after every exit (apt failing, a termination) and a policy file that
was there before stays."""
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
POLICY = "#!/bin/sh\nexit 101\n"


def setup_env(tmp_path, apt_get):
    """The environment for setup.sh: apt_get is the body of the apt-get stand-in, which also records its
    arguments and whether the policy file was in place while it ran."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dpkg-query").write_text("#!/bin/sh\nexit 1\n")
    (bin_dir / "apt-get").write_text('#!/bin/sh\n'
                                     'echo "$* policy=$(cat "$FENIX_POLICY_RC" 2>/dev/null | tail -1)" '
                                     '>> "$CALLS"\n' + apt_get)
    for tool in ("dpkg-query", "apt-get"):
        os.chmod(bin_dir / tool, 0o755)
    sources = tmp_path / "fenixboot-src.sources"
    sources.write_text("Types: deb-src\n")  # present: setup.sh leaves the machine's source list alone
    return dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]), FENIX_POLICY_RC=str(tmp_path / "policy-rc.d"),
                FENIX_SRC_LIST=str(sources), CALLS=str(tmp_path / "calls"))


def calls(tmp_path):
    return (tmp_path / "calls").read_text().splitlines()


@pytest.mark.parametrize("apt_get, status, ran", [
    ("exit 0\n", 0, ["update", "install"]),
    ('[ "$1" = update ] && exit 100\nexit 0\n', 100, ["update"]),
    ('[ "$1" = install ] && exit 100\nexit 0\n', 100, ["update", "install"]),
], ids=["apt-works", "update-fails", "install-fails"])
def test_the_policy_file_is_there_while_apt_runs_and_gone_after(tmp_path, apt_get, status, ran):
    env = setup_env(tmp_path, apt_get)
    done = subprocess.run(["bash", str(REPO / "scripts/setup.sh")], env=env, capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == status, done.stderr
    assert [c.split()[0] for c in calls(tmp_path)] == ran
    assert all(c.endswith(" policy=exit 101") for c in calls(tmp_path))
    assert not os.path.lexists(env["FENIX_POLICY_RC"])


def test_a_termination_while_apt_runs_removes_the_policy_file(tmp_path):
    env = setup_env(tmp_path, 'touch "$CALLS.running"\nexec sleep 60\n')
    setup = subprocess.Popen(["bash", str(REPO / "scripts/setup.sh")], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        while not (tmp_path / "calls.running").exists():
            assert time.monotonic() < deadline and setup.poll() is None, "apt-get never ran"
            time.sleep(0.05)
        assert os.path.exists(env["FENIX_POLICY_RC"])
        os.killpg(setup.pid, signal.SIGTERM)  # the script and apt-get, as a terminal's hang-up or kill does
        assert setup.wait(timeout=30) == 143
    finally:
        if setup.poll() is None:
            os.killpg(setup.pid, signal.SIGKILL)
    assert not os.path.lexists(env["FENIX_POLICY_RC"])


def test_a_policy_file_that_was_there_before_stays(tmp_path):
    env = setup_env(tmp_path, "exit 100\n")
    Path(env["FENIX_POLICY_RC"]).write_text("#!/bin/sh\nexit 0\n")
    done = subprocess.run(["bash", str(REPO / "scripts/setup.sh")], env=env, capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 100
    assert Path(env["FENIX_POLICY_RC"]).read_text() == "#!/bin/sh\nexit 0\n"
