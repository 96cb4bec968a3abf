"""The desk machine's console flush filter on its own, in a forked process: installed on this machine (the
process is under seccomp and the listener reaches the other end), and when it cannot be, one line in the log
says why and the process goes on."""
import os
import socket
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "sim"))
from boardsim_lib.desk import console_flush  # noqa: E402
from boardsim_lib import runlog  # noqa: E402


def install_in_child(tmp_path, break_it=None):
    """install() in a forked child (broken first by break_it, given the module); (log lines, the child's
    Seccomp field, whether a listener arrived)."""
    log = tmp_path / "boot.log"
    ours, theirs = socket.socketpair()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            ours.close()
            os.close(r)
            if break_it:
                break_it(console_flush)
            console_flush.install(theirs.detach(), str(log))
            with open("/proc/self/status") as f:
                field = [l.split(":")[1].strip() for l in f if l.startswith("Seccomp:")][0]
            os.write(w, field.encode())
        finally:
            os._exit(0)
    theirs.close()
    os.close(w)
    with os.fdopen(r) as f:
        field = f.read()
    os.waitpid(pid, 0)
    try:
        _, fds, _, _ = socket.recv_fds(ours, 1, 1)
    except OSError:
        fds = []
    for fd in fds:
        os.close(fd)
    ours.close()
    return log.read_text().splitlines(), field, bool(fds)


def test_the_filter_is_installed_on_this_machine_and_says_so(tmp_path):
    lines, seccomp, listener = install_in_child(tmp_path)
    assert lines == [console_flush.INSTALLED]
    assert seccomp == "2"  # filter mode
    assert listener


def unknown_architecture(m):
    m.ARCHES = {}


def no_user_notification(m):
    # A kernel without user notification refuses the flag as it refuses any flag it does not know.
    m.SECCOMP_FILTER_FLAG_NEW_LISTENER = 1 << 30


def socket_gone(m):
    def refuse(*args):
        raise BrokenPipeError(32, "Broken pipe")
    m.socket.send_fds = refuse


@pytest.mark.parametrize("break_it, reason, seccomp", [
    (unknown_architecture, "no seccomp filter for the architecture " + os.uname().machine, "0"),
    (no_user_notification, "seccomp with a user notification listener: Invalid argument", "0"),
    (socket_gone, "BrokenPipeError: Broken pipe", "2"),
], ids=["unknown-architecture", "no-user-notification", "socket-gone"])
def test_without_the_filter_one_line_says_why_and_the_process_goes_on(tmp_path, break_it, reason, seccomp):
    lines, field, listener = install_in_child(tmp_path, break_it)
    assert lines == [console_flush.NOT_INSTALLED % reason]
    assert not runlog.is_marker(lines[0])
    assert field == seccomp and not listener
