"""`boardsim demo [DIR]`: a fresh board with an application image in each slot, booted.

The two images are made the way a release is: a gzip-compressed tar archive of the application tree, put into
an application section by <build>/fenix-image. The application is a shell script that says which image and
version it is, then exits, which ends the boot.
"""
import argparse
import io
import os
import shutil
import subprocess
import tarfile

from . import board as boards
from . import boot
from .common import SetupError, build_dir, build_file, installed, self_command, tool_path

MARKER = "demo-board"  # a file in the board directory: this is a board `demo` made and may remake
SLOTS = {1: "1.0.0.1", 2: "1.0.0.2"}
SELECTED_IMAGE = 256  # VPD byte: the slot the board boots


def application(slot, version):
    return ("#!/bin/sh\n"
            "# The demo application of slot %d.\n"
            'echo "Demo application: image %d, version %s (DEMO_GREETING=$DEMO_GREETING)"\n'
            % (slot, slot, version))


def archive(slot, version):
    """The application archive as the application section carries it (members relative to /tmp)."""
    members = {
        "home/bin/mp.elf.strip": (application(slot, version), 0o755),
        "home/bin/distro-id": ("fenix demo\n", 0o644),
        "home/bin/install.sh": ("#!/bin/sh\necho \"demo image %d: install script ran\"\n" % slot, 0o755),
        "home/bin/env-setup": ("DEMO_GREETING hello-from-image-%d\n" % slot, 0o644),
    }
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for d in ("home", "home/bin"):
            info = tarfile.TarInfo(d)
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(info)
        for name, (text, mode) in members.items():
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def make_demo_board(path):
    if os.path.exists(path):
        if not os.path.exists(os.path.join(path, MARKER)):
            raise SetupError("%s exists and is not a demo board: give another directory" % path)
        shutil.rmtree(path)
    boards.new_board(path)
    open(os.path.join(path, MARKER), "w").close()
    fenix_image = build_file(path=tool_path("fenix-image"), what="making the demo images")
    images = os.path.join(path, "user", "images")
    os.makedirs(images, exist_ok=True)
    work = os.path.join(path, "run", "demo")
    os.makedirs(work, exist_ok=True)
    for slot, version in SLOTS.items():
        payload = os.path.join(work, "app%d.tar.gz" % slot)
        with open(payload, "wb") as f:
            f.write(archive(slot, version))
        done = subprocess.run([fenix_image, "create", "-t", "app", "-V", version, "-o",
                               os.path.join(images, "image%d" % slot), payload], capture_output=True, text=True)
        if done.returncode != 0:
            raise SetupError("fenix-image could not make image %d: %s" % (slot, done.stderr.strip()))
    boards.write_vpd(path, SELECTED_IMAGE, 1)


def run(args):
    # An installation's own directory is no place for a board: there the default is the working directory.
    if installed and not os.environ.get("FENIX_BUILD"):
        default = "demo-board"
    else:
        default = os.path.join(build_dir(), "demo-board")
    path = os.path.abspath(args.dir or default)
    try:
        make_demo_board(path)
    except boards.BoardError as e:
        raise SetupError(str(e)) from None
    print("[boardsim] demo board %s: image1 %s, image2 %s, slot 1 selected "
          "(`%s vpd %s %d=2` selects slot 2)" % (path, SLOTS[1], SLOTS[2], self_command(), path, SELECTED_IMAGE),
          flush=True)
    opts = argparse.Namespace(board=path, machine=args.machine, usb=None, usb_ready_after=0.0, usb_never_ready=False, no_link=False,
                              fault=None, kernel_messages=False, boots=args.boots, program=None)
    return boot.cmd_boot(opts)
