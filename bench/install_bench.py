#!/usr/bin/python3
"""The bundle installer on the simulated board: memory and progress while a large application section goes
into a slot, and the flash requests a kernel section costs.

usage: bench/install_bench.py [--build DIR] [--mib N] [--kernel-bytes N] [--work DIR]   (as root)

The installer reads a section through the bundle's own pages; the goal is anonymous memory (RssAnon) at its
peak at most 2 MiB above what install-probe holds at the start of its main. RssAnon has no peak field, so
run-measured --sample reads the probe's /proc/PID/status every 50 us inside the board and keeps the largest
value; VmHWM (the kernel's peak of resident memory) counts the bundle's pages in the page cache as well. The
flash writer reads, erases and rewrites each touched erase block once, in erase-size / 1024 pieces: the
counts printed are compared with that minimum. Figures only; nothing here is a pass or fail of a test.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BOARDSIM = os.path.join(REPO, "sim", "boardsim")
ERASE = 65536


def run(cmd, build, **kw):
    env = dict(os.environ, FENIX_BUILD=build)
    return subprocess.run(cmd, capture_output=True, env=env, **kw)


def section(build, work, type_, size, name):
    """A section of exactly size bytes (16-byte header) of incompressible bytes."""
    src = os.path.join(work, name + ".payload")
    with open(src, "wb") as f:
        left = size - 16
        while left:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n
    out = os.path.join(work, name)
    done = run([os.path.join(build, "fenix-image"), "create", "-t", type_, "-V", "1.0.0.1", "-o", out, src],
               build)
    assert done.returncode == 0, done.stderr
    os.unlink(src)
    return out


def probe(build, board, usb, name, slot):
    open(os.path.join(board, "run", "flash.log"), "w").close()
    start = time.monotonic()
    # boardsim exec brings its command into the board, not the command's own arguments: the probe that
    # run-measured starts travels on the stick.
    shutil.copy(os.path.join(build, "install-probe"), os.path.join(usb, "install-probe"))
    done = run([BOARDSIM, "exec", "--usb", usb, board, "--", os.path.join(build, "run-measured"), "--sample",
                "--", "/mnt/usb/install-probe", "/mnt/usb/" + name, "0", str(slot)], build, timeout=600)
    seconds = time.monotonic() - start
    out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
    assert done.returncode == 0 and "result 1" in out, out[-2000:] + err
    memory = {
        "rss": int(re.search(r"peak-rss (\d+) KiB", err).group(1)),
        # A probe that does not say (an older build) is measured from the sampler's first reading.
        "start_anon": int((re.search(r"start-anon (\d+) KiB", err) or
                           re.search(r"^first_anon_kib (\d+)$", out, re.M)).group(1)),
        "peak_anon": int(re.search(r"^peak_anon_kib (\d+)$", out, re.M).group(1)),
    }
    return out, memory, seconds


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.environ.get("FENIX_BUILD") or os.path.join(REPO, "build"))
    p.add_argument("--mib", type=int, default=64, help="application section size in MiB (default 64)")
    p.add_argument("--kernel-bytes", type=int, default=1000000, help="kernel section size (default 1000000)")
    p.add_argument("--work", default="/tmp")
    a = p.parse_args()
    build = os.path.abspath(a.build)

    work = tempfile.mkdtemp(prefix="install-bench.", dir=a.work)
    try:
        board, usb = os.path.join(work, "board"), os.path.join(work, "usb")
        os.mkdir(usb)
        assert run([BOARDSIM, "new", board], build).returncode == 0

        app_size = a.mib << 20
        section(build, usb, "app", app_size, "app.img")
        print("load average         %s before" % " ".join(open("/proc/loadavg").read().split()[:3]))
        out, memory, seconds = probe(build, board, usb, "app.img", 2)
        shown = [int(x) for x in re.findall(r"\x08{4}(\d{3})%", out.split("Installing image as image2:")[1])]
        rising = all(b >= a for a, b in zip(shown, shown[1:]))
        pieces = -(-app_size // 65536)
        print("application section  %d bytes (%d MiB) into slot 2 in %.2f s (boardsim exec included)"
              % (app_size, a.mib, seconds))
        print("anonymous memory     %d KiB at its peak (sampled), %d KiB at the start of main: start + %d KiB"
              " (goal: at most start + 2048 KiB)"
              % (memory["peak_anon"], memory["start_anon"], memory["peak_anon"] - memory["start_anon"]))
        print("resident memory      %d KiB at its peak (VmHWM) = section + %d KiB, the bundle's pages included"
              % (memory["rss"], memory["rss"] - app_size // 1024))
        print("progress             %d steps for %d pieces, %03d%% .. %03d%%, %s"
              % (len(shown), pieces, shown[0], shown[-1], "never falls" if rising else "FALLS BACK"))
        same = open(os.path.join(board, "user", "images", "image2"), "rb").read() == \
            open(os.path.join(usb, "app.img"), "rb").read()
        print("slot file            %s" % ("equals the section" if same else "DIFFERS from the section"))
        os.unlink(os.path.join(usb, "app.img"))

        section(build, usb, "kernel", a.kernel_bytes, "kernel.img")
        out, memory, seconds = probe(build, board, usb, "kernel.img", 0)
        with open(os.path.join(board, "run", "flash.log")) as f:
            # Less the line that marks the exec's power-on ("[boardsim] exec at ...").
            ops = Counter((w[0], w[1]) for w in (line.split() for line in f if not line.startswith("[boardsim] ")))
        blocks = -(-a.kernel_bytes // ERASE)
        print("kernel section       %d bytes: %d erase blocks of %d, %.2f s" % (a.kernel_bytes, blocks, ERASE,
                                                                             seconds))
        for op, minimum in (("read", blocks), ("erase", blocks), ("write", blocks * ERASE // 1024)):
            n = ops.get(("kernel", op), 0)
            print("  kernel %-6s      %6d (minimum %d)%s" % (op, n, minimum, "" if n == minimum else "  ABOVE"))
        others = {k: v for k, v in ops.items() if k[0] != "kernel"}
        print("  other partitions   %s" % (dict(others) or "none"))
        print("  anonymous memory   %d KiB at its peak, start + %d KiB; resident %d KiB at its peak"
              % (memory["peak_anon"], memory["peak_anon"] - memory["start_anon"], memory["rss"]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
