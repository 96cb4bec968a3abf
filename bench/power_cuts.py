#!/usr/bin/python3
"""Power cuts during a kernel + application install from USB files, at every flash request of the
three-block kernel section, at 20 byte counts of the slot's new file and at the three steps that put it in
the slot's place, for each starting state; after each cut the board is powered on again and what it runs is
counted.

usage: bench/power_cuts.py [--build DIR] [--jobs N] [--erase-size BYTES] [--offsets N] [--states LIST]
                          [--work DIR] [--install-probe]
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
"""
import argparse
import collections
import concurrent.futures
import os
import shutil
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "board"))

def one_cut(scenario, work, state, kind, cut, label):
    from power_cut_support import boot_again
    path = tempfile.mkdtemp(prefix="%s-" % state, dir=work)
    board = scenario.board(os.path.join(path, "board"), state)
    reached, out = scenario.install_and_cut(board, state, cut)
    outcome, transcript = boot_again(board)
    result = {"state": state, "kind": kind, "cut": cut, "label": label, "reached": reached,
              "outcome": outcome, "kernel": scenario.kernel_state(board), "transcript": transcript}
    shutil.rmtree(path, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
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
    scenario = Scenario(work, args.erase_size, by_usb_boot=not args.install_probe)
    jobs = []
    states = [s for s in args.states.split(",") if s]
    unknown = set(states) - set(STATES)
    if unknown:
        sys.exit("no such starting state: %s (the states: %s)" % (", ".join(sorted(unknown)), ", ".join(STATES)))
    for state in states:
        requests = scenario.kernel_write_requests(os.path.join(work, "dry-" + state), state)
        jobs += [(state, "kernel request", "cut:flash:%d" % n, what) for n, what in requests]
        jobs += [(state, kind, spec, label) for kind, spec, label in scenario.slot_cuts(state, args.offsets)]
    start = time.monotonic()
    results = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for r in pool.map(lambda j: one_cut(scenario, work, *j), jobs):
            results.append(r)
    seconds = time.monotonic() - start

    print("%d cuts (%d kernel requests of a %d-byte kernel section in %d-byte erase blocks, %d byte counts "
          "of a %d-byte application section's new slot file, %d steps of its replacement) in %.0f s with %d "
          "jobs\n"
          % (len(results), sum(r["kind"] == "kernel request" for r in results), len(scenario.new_kernel),
             args.erase_size, sum(r["kind"] == "slot file byte" for r in results), len(scenario.new_app),
             sum(r["kind"] == "slot file step" for r in results), seconds, args.jobs))
    print("| Starting state | Cut at | Cuts | Application runs | The new one | The old one | Rescue menu | "
          "Reboots for ever | Kernel partition torn |")
    print("|---|---|---|---|---|---|---|---|---|")
    for state in states:
        for kind in ("kernel request", "slot file byte", "slot file step"):
            rows = [r for r in results if r["state"] == state and r["kind"] == kind]
            apps = collections.Counter(r["outcome"] for r in rows)
            running = sum(n for o, n in apps.items() if o not in ("rescue menu", "reboots", "nothing"))
            print("| %s | %s | %d | %d | %d | %d | %d | %d | %d |" % (
                state, kind, len(rows), running, apps["new"], running - apps["new"], apps["rescue menu"],
                apps["reboots"] + apps["nothing"], sum(r["kernel"] == "torn" for r in rows)))
    unreached = [r for r in results if not r["reached"]]
    print("\nCut points never reached: %d" % len(unreached))
    for r in unreached:
        print("  %s %s (%s)" % (r["state"], r["cut"], r["label"]))
    print("\nCuts that leave no application running:")
    for r in results:
        if r["outcome"] in ("rescue menu", "reboots", "nothing"):
            last = [line for line in r["transcript"].splitlines() if line and not line.startswith("[boardsim]")]
            print("  %s %s (%s): %s; last line: %s" % (r["state"], r["cut"], r["label"], r["outcome"],
                                                       last[-1] if last else ""))
    print("\nOutcome per cut:")
    for r in results:
        print("  %-10s %-36s %-33s -> %-12s kernel %s" % (r["state"], r["cut"], r["label"], r["outcome"],
                                                         r["kernel"]))


if __name__ == "__main__":
    main()
