#!/usr/bin/python3
"""Power cuts during a kernel + application install from USB files, at every flash request of the
three-block kernel section, at 20 byte counts of the slot's new file and at the three steps that put it in
the slot's place, for each starting state; after each cut the board is powered on again and what it runs is
counted.

usage: bench/power_cuts.py [--machine desk|e500] [--build DIR] [--jobs N] [--erase-size BYTES] [--offsets N]
                          [--states LIST] [--work DIR] [--install-probe] [--kernel-every K] [--slot-points N]
       (as root; takes a few minutes; not part of CI, where tests/board/test_power_cuts.py runs five cuts)

Starting states: "unselected" (slot 1 selected and good, the replacement goes into slot 2), "selected"
(both slots good, slot 2 selected and replaced), "only" (slot 1 is the only image and is replaced). The
install is the board program's USB boot with the file /mnt/usb/VELA512_replaceN_OS.img on the stick (the
VPD's USB boot byte at 213; the installer with the same-version check on and slot N: no operator answer).
The installer writes the application section into /user/images/imageN.new, flushes it, renames it over
imageN and flushes the directory. The cuts are exact (the simulator's cut:flash:N fault; cut:user:FILE:BYTES
on imageN.new; cut:user:FILE:fsync and cut:user:FILE:rename at the new file's flush, at its rename, and at
the directory's flush after the rename): nothing after the cut point reaches the flash or /user. The next
power-on boots up to twice with nothing plugged in and no operator; its outcome is the application that
runs, the rescue menu (waiting for an operator), or a board that reboots again and again.

--install-probe makes the same installer call through tests/board/progs/install_probe in `boardsim exec`
instead (no boot before it: the cut numbers start at the installer's own requests).

--machine e500 runs the same USB boot on the e500 machine (the PowerPC build on QEMU's ppce500 with a real
kernel, block2mtd and jffs2), whose cuts are exact at the block layer: QEMU is killed at a request of the
kernel or user partition's disk, before it is carried out (boardsim's cut:read:PART:N and
cut:write:PART:N[:BYTES]). The machine's flash is written through, so the disk sees each MTD write and erase
of the installer and of jffs2, in their order. The cut points come from an install without a cut
(count:PART): every Kth of the installer's page reads and of its writes of the kernel partition
(--kernel-every, 8), N of the writes that reach the user partition from then on (--slot-points, 20), the
writes with nothing and with half of them stored, and the user partition's last 6 writes.
"""
import argparse
import collections
import concurrent.futures
import os
import re
import shutil
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "board"))

KINDS = {"desk": ("kernel request", "slot file byte", "slot file step"),
         "e500": ("kernel page read", "kernel disk write", "user disk write", "last user disk writes")}
CUT_LINE = re.compile(r"\[boardsim\] power cut: fault \S+, at (.*)")


def slot_files(scenario, board, state):
    """What BOARD/user holds of the slot: the slot file (old, new, none or other) and the new file beside it
    (none, or its size and whether it is the start of the new section)."""
    from power_cut_support import STATES
    target = STATES[state]["target"]
    old = scenario.old_apps.get(STATES[state]["slots"].get(target))

    def read(name):
        try:
            with open(os.path.join(board.user, "images", name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None
    slot, new = read("image%d" % target), read("image%d.new" % target)
    slot_is = {None: "none", scenario.new_app: "new", old: "old"}.get(slot, "other") if slot is not None else "none"
    if new is None:
        new_is = "none"
    else:
        new_is = "%d bytes%s" % (len(new), "" if scenario.new_app.startswith(new) else " (not the section's start)")
    return "slot %s, .new %s" % (slot_is, new_is)


def one_cut(scenario, work, state, kind, cut, label):
    from power_cut_support import boot_again
    path = tempfile.mkdtemp(prefix="%s-" % state, dir=work)
    board = scenario.board(os.path.join(path, "board"), state)
    reached, out = scenario.install_and_cut(board, state, cut)
    at = CUT_LINE.search(out)
    after_cut = slot_files(scenario, board, state)
    outcome, transcript = boot_again(board, machine=scenario.machine)
    result = {"state": state, "kind": kind, "cut": cut, "label": label, "reached": reached,
              "at": at.group(1) if at else "", "outcome": outcome, "kernel": scenario.kernel_state(board),
              "transcript": transcript, "after cut": after_cut,
              "after boot": slot_files(scenario, board, state),
              "problems": [line for line in (out + transcript).splitlines() if "cannot " in line]}
    shutil.rmtree(path, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--machine", choices=tuple(KINDS), default="desk",
                        help="desk (the simulator's exact cuts, default) or e500 (QEMU killed at a disk request)")
    parser.add_argument("--kernel-every", type=int, default=8,
                        help="e500: cut at every Kth page read and disk write of the installer's kernel write "
                             "(default 8)")
    parser.add_argument("--slot-points", type=int, default=20,
                        help="e500: cut at this many of the user partition's writes from the kernel write on "
                             "(default 20), and at its last 6")
    parser.add_argument("--build", default=os.environ.get("FENIX_BUILD") or os.path.join(REPO, "build"))
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--erase-size", type=int, default=65536)
    parser.add_argument("--offsets", type=int, default=20)
    parser.add_argument("--work", default=None, help="scratch directory (default: a fresh one in /tmp)")
    parser.add_argument("--states", default="unselected,selected,only",
                        help="the starting states to run, comma-separated (default: all three)")
    parser.add_argument("--install-probe", action="store_true",
                        help="install through install-probe instead of the board program's USB boot")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("power_cuts.py runs the simulator: run it as root")
    if args.machine != "desk" and args.install_probe:
        sys.exit("--install-probe runs a program of the desk's build: the e500 machine installs by its USB boot")
    os.environ["FENIX_BUILD"] = os.path.abspath(args.build)

    work = args.work or tempfile.mkdtemp(prefix="power-cuts-")
    os.makedirs(work, exist_ok=True)
    try:
        run_all(args, work)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


def run_all(args, work):
    from power_cut_support import STATES, Scenario
    scenario = Scenario(work, args.erase_size, by_usb_boot=not args.install_probe, machine=args.machine)
    kinds = KINDS[args.machine]
    jobs = []
    states = [s for s in args.states.split(",") if s]
    unknown = set(states) - set(STATES)
    if unknown:
        sys.exit("no such starting state: %s (the states: %s)" % (", ".join(sorted(unknown)), ", ".join(STATES)))
    def state_cuts(state):
        """The cuts of one starting state, found by an install without a cut on a board of its own."""
        dry = os.path.join(work, "dry-" + state)
        if args.machine == "e500":
            return [(state,) + cut for cut in scenario.e500_cuts(dry, state, args.kernel_every, args.slot_points)]
        requests = scenario.kernel_write_requests(dry, state)
        return ([(state, "kernel request", "cut:flash:%d" % n, what) for n, what in requests]
                + [(state, kind, spec, label) for kind, spec, label in scenario.slot_cuts(state, args.offsets)])

    start = time.monotonic()
    results = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for cuts in pool.map(state_cuts, states):
            jobs += cuts
        dry_seconds = time.monotonic() - start
        start = time.monotonic()
        for r in pool.map(lambda j: one_cut(scenario, work, *j), jobs):
            results.append(r)
    seconds = time.monotonic() - start

    counts = [sum(r["kind"] == kind for r in results) for kind in kinds]
    if args.machine == "e500":
        print("e500 machine: %d cuts (%d page reads of the installer's kernel write, %d at kernel partition "
              "writes, %d at user partition writes and %d at its last writes; a %d-byte kernel section in %d-byte "
              "erase blocks, a %d-byte application section) in %.0f s with %d jobs, after %.0f s of installs "
              "without a cut\n"
              % (len(results), counts[0], counts[1], counts[2], counts[3], len(scenario.new_kernel),
                 args.erase_size, len(scenario.new_app), seconds, args.jobs, dry_seconds))
    else:
        print("%d cuts (%d kernel requests of a %d-byte kernel section in %d-byte erase blocks, %d byte counts "
              "of a %d-byte application section's new slot file, %d steps of its replacement) in %.0f s with %d "
              "jobs\n"
              % (len(results), counts[0], len(scenario.new_kernel), args.erase_size, counts[1],
                 len(scenario.new_app), counts[2], seconds, args.jobs))
    print("| Starting state | Cut at | Cuts | Application runs | The new one | The old one | Rescue menu | "
          "Reboots for ever | Kernel partition torn |")
    print("|---|---|---|---|---|---|---|---|---|")
    for state in states:
        for kind in kinds:
            # A cut point the run never reached (its install ended first) is no power cut: it is listed below.
            rows = [r for r in results if r["state"] == state and r["kind"] == kind and r["reached"]]
            apps = collections.Counter(r["outcome"] for r in rows)
            running = sum(n for o, n in apps.items() if o not in ("rescue menu", "reboots", "nothing"))
            print("| %s | %s | %d | %d | %d | %d | %d | %d | %d |" % (
                state, kind, len(rows), running, apps["new"], running - apps["new"], apps["rescue menu"],
                apps["reboots"] + apps["nothing"], sum(r["kernel"] == "torn" for r in rows)))
    unreached = [r for r in results if not r["reached"]]
    print("\nCut points never reached (not in the table): %d" % len(unreached))
    for r in unreached:
        print("  %s %s (%s)" % (r["state"], r["cut"], r["label"]))
    print("\nCuts that leave no application running:")
    for r in results:
        if r["outcome"] in ("rescue menu", "reboots", "nothing"):
            last = [line for line in r["transcript"].splitlines() if line and not line.startswith("[boardsim]")]
            print("  %s %s (%s): %s; last line: %s" % (r["state"], r["cut"], r["label"], r["outcome"],
                                                       last[-1] if last else ""))
    problems = [r for r in results if r["problems"]]
    if problems:
        print("\nCuts whose boots reported a problem:")
        for r in problems:
            print("  %s %s: %s" % (r["state"], r["cut"], "; ".join(r["problems"])))
    print("\nOutcome per cut:")
    for r in results:
        print("  %-10s %-36s %-33s -> %-12s kernel %s" % (r["state"], r["cut"], r["label"], r["outcome"],
                                                         r["kernel"]))
        if args.machine == "e500":
            print("  %-10s cut at %s; after the cut: %s; after the next boot: %s"
                  % ("", r["at"] or "(not reached)", r["after cut"], r["after boot"]))


if __name__ == "__main__":
    main()
