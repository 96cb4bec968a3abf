"""Where the board program stands, seen from outside: the system call it is blocked in, so that a scenario
sends a key once the program waits for it, instead of sleeping and hoping it does. On the desk machine the
program is a host process; on the e500 machine it runs in QEMU's kernel, and the same look at its
/proc/PID/syscall is taken by a loop inside the running board (`boardsim exec`)."""
import os
import time

# System call numbers as /proc/PID/syscall gives them: x86_64 (the desk machine) and 32-bit PowerPC (e500).
CALLS = {"read": 0, "poll": 7}
# poll stands for the calls a wait for input may sleep in: libc's poll() may be ppoll or select underneath.
PPC_CALLS = {"read": [3], "poll": [167, 281, 142, 280]}

# Inside the e500 board: waits until the process called $1 (its comm, the first 15 bytes of its name, or
# the last part of its argv[0]) sleeps in one of the calls numbered $4... (on descriptor $2 for a read),
# polling every 20 ms for $3 seconds; status 0 when it does.
E500_WAIT = r"""
name=$1 fd=$2 polls=$(($3 * 50))
shift 3
calls=" $* "
while [ $polls -gt 0 ]; do
  for p in /proc/[0-9]*; do
    comm=$(cat $p/comm 2>/dev/null)
    argv0=$(tr '\0' '\n' < $p/cmdline 2>/dev/null | head -n 1)
    [ "$comm" = "$(echo "$name" | cut -c1-15)" ] || [ "${argv0##*/}" = "$name" ] || continue
    set -- $(cat $p/syscall 2>/dev/null)
    state=$(sed 's/.*) //' $p/stat 2>/dev/null | cut -d' ' -f1)
    [ "$state" = S ] && [ -n "$1" ] || continue
    case "$calls" in *" $1 "*) ;; *) continue ;; esac
    [ "$1" != 3 ] || [ $(($2)) = "$fd" ] || continue
    exit 0
  done
  polls=$((polls - 1))
  usleep 20000
done
exit 1
"""


def _children(pid):
    kids = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                kids += [int(k) for k in f.read().split()]
    except OSError:
        pass
    return kids


def _names(pid):
    """The process's command name and its argv[0] (busybox's applets differ only by the latter)."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            comm = f.read().strip()
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv0 = f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return "", ""
    return comm, argv0


def board_program(con, name="fenixboot"):
    """The host PID of the board program under a Console's boardsim; None while there is none, "emulated"
    when the board is QEMU's (its processes are not the host's)."""
    top = getattr(con.child, "proc", None)
    todo = [top.pid if top is not None else con.child.pid]
    while todo:
        pid = todo.pop()
        comm, argv0 = _names(pid)
        if comm == name[:15] or os.path.basename(argv0) == name:  # comm: the first 15 bytes of the name
            return pid
        if comm.startswith("qemu-system"):
            return "emulated"
        todo += _children(pid)
    return None


def blocked_in(pid):
    """(call name, its arguments as integers) of the call the process sleeps in, or None while it runs."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None
    if state != "S" or not fields or not fields[0].isdigit():
        return None
    number = int(fields[0])
    names = [n for n, v in CALLS.items() if v == number]
    return (names[0] if names else str(number)), [int(a, 16) for a in fields[1:7]]


def wait_until_blocked(con, call, fd=0, timeout=60, name="fenixboot"):
    """Waits until the console's board program (or its command `name`) sleeps in `call`: read (on descriptor
    fd) or poll."""
    deadline = time.monotonic() + timeout
    pid = now = None
    while time.monotonic() < deadline:
        pid = pid or board_program(con, name)
        if pid == "emulated":
            _wait_inside(con, call, fd, deadline, name)
            return
        now = blocked_in(pid) if pid else None
        if now and now[0] == call and (call != "read" or now[1][0] == fd):
            return
        time.sleep(0.02)
    raise AssertionError("the board program (pid %s) never waited in %s: last %s" % (pid, call, now))


def _wait_inside(con, call, fd, deadline, name):
    board = getattr(con, "board", None)
    if board is None:
        return  # a console not booted through a SimBoard: nothing to ask
    seconds = max(1, int(deadline - time.monotonic()))
    # busybox's sh itself, not /bin/sh: the board's record of commands (its logger in front of /bin/sh) is
    # the scenario's to check.
    status, out, err = board.exec("/bin/busybox", "sh", "-c", E500_WAIT, "wait", name, str(fd), str(seconds),
                                  *map(str, PPC_CALLS[call]), timeout=seconds + 60)
    if status != 0:
        raise AssertionError("the e500 board program %s never waited in %s (status %d): %s%s"
                             % (name, call, status, out, err))
