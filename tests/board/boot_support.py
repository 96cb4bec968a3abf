"""Application images for the boot scenarios (test_boot*.py, test_launch*.py): application archives made
with tarfile, sections made by the project's fenix-image (through fenixsim), slot files put on the board."""
import gzip
import io
import os
import tarfile

from fenixsim import corrupt, make_section  # noqa: F401

# What the simulator prints when the program asked for a reboot and then ended with status 0.
RESET_END = "[boardsim] boot 1 ended: exit status 0, reboot requested"
NORMAL_END = "[boardsim] boot 1 ended: exit status 0\n"
# What the program's own mount of /user says in `boardsim exec`, which has /user mounted already.
MOUNT_BUSY = "mount: mounting /dev/mtd-user on /user failed: Device or resource busy\n"


def app_script(text):
    """A stand-in application: a shell script that says who it is and shows what it inherited."""
    return ("#!/bin/sh\n"
            f'echo "APP {text} running"\n'
            'echo "APP env FOO=[$FOO] BAZ=[$BAZ] LD_PRELOAD=[$LD_PRELOAD]"\n'
            'echo "APP args [$0] [$*]"\n')


def app_archive(app="slot-app", distro_id=True, install_sh=None, env_setup=None, diags=None):
    """A gzip-compressed tar archive as an application section carries it. app: the text the application
    prints (None: no application in it); install_sh: the install script's body; env_setup: the environment
    file; diags: the text of a diagnostics program at mpdiag.elf.strip."""
    members = {}
    if app is not None:
        members["home/bin/mp.elf.strip"] = (app_script(app).encode(), 0o755)
    if distro_id:
        members["home/bin/distro-id"] = (b"fenix\n", 0o644)
    if install_sh is not None:
        members["home/bin/install.sh"] = (("#!/bin/sh\n" + install_sh).encode(), 0o755)
    if env_setup is not None:
        members["home/bin/env-setup"] = (env_setup.encode(), 0o644)
    if diags is not None:
        members["mpdiag.elf.strip"] = (app_script(diags).encode(), 0o755)
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for d in sorted({os.path.dirname(m) for m in members if os.path.dirname(m)}):
            info = tarfile.TarInfo(d)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            tar.addfile(info)
        for name, (data, mode) in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def debugger_payload(text="gdb stand-in"):
    """The debugger as the other slot carries it: a gzip-compressed executable that shows its arguments."""
    return gzip.compress(f'#!/bin/sh\necho "{text}: $* LD_PRELOAD=[$LD_PRELOAD]"\n'.encode())


def section(tmp_dir, payload, type_="app", hdr_len=None, version="1.2.3.4"):
    """One image section made by fenix-image; an extended header of hdr_len bytes when given."""
    return make_section(tmp_dir, payload, type_, version, hdr_len=hdr_len)


def put_slot(board, n, data):
    """Writes slot n's file /user/images/imageN (bytes), or removes it (None)."""
    path = os.path.join(board.user, "images", f"image{n}")
    if data is None:
        if os.path.exists(path):
            os.unlink(path)
        return path
    return board.put_user(f"images/image{n}", data)


def put_app_slot(board, tmp_dir, n, app=None, hdr_len=None, **archive):
    """Slot n holding one application section whose application prints "APP <app> running"."""
    return put_slot(board, n, section(tmp_dir, app_archive(app or f"slot{n}", **archive), hdr_len=hdr_len))


def boot_through(board, *args, timeout=60):
    """A boot that needs no key from the operator: (transcript, boardsim's exit status)."""
    with board.boot(*args, timeout=timeout) as con:
        status = con.wait()
        return con.transcript(), status


def assert_in_order(text, *parts):
    """Every part appears in text, each after the one before."""
    pos = 0
    for p in parts:
        i = text.find(p, pos)
        assert i >= 0, f"{p!r} not found after position {pos} in:\n{text}"
        pos = i + len(p)
