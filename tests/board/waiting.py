"""Where the board program of a desk boot stands, seen from outside: the system call it is blocked in, so that
a scenario sends a key once the program waits for it, instead of sleeping and hoping it does. (On the e500
machine the program runs in QEMU's kernel and the wait returns at once.)"""
import os
import time

# x86_64 system call numbers, as /proc/PID/syscall gives them.
CALLS = {"read": 0, "poll": 7}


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
        if name in (comm, argv0):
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
            return  # the e500 machine: nothing to look at from here
        now = blocked_in(pid) if pid else None
        if now and now[0] == call and (call != "read" or now[1][0] == fd):
            return
        time.sleep(0.02)
    raise AssertionError("the board program (pid %s) never waited in %s: last %s" % (pid, call, now))
