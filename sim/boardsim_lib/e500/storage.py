"""The e500 board's storage as files on the host: the user partition's jffs2 made from and read back into
BOARD/user, the USB stick's FAT image, and the disk that carries each boot's settings and program.

BOARD/user is the board's /user on both machines. On this one the user partition flash/user-char.bin holds
a real big-endian jffs2: before a boot it is made from BOARD/user when BOARD/user changed since the last
boot of this machine (or the partition was changed by something else, such as the desk machine's wipe);
after every power-off BOARD/user is made to match what the partition holds.
"""
import io
import json
import os
import shutil
import subprocess
import tarfile

from ..board import flash_path
from ..common import SetupError

USER_PART = "user-char"
USER_STATE = "user.json"  # in BOARD/run/e500: BOARD/user's stamp and the partition file's as last seen
STICK_MIN_KIB = 16384


def _jffs2():
    try:
        from . import jffs2
    except ImportError:
        raise SetupError("the host's jffs2 module (boardsim_lib/e500/jffs2.py) is missing") from None
    return jffs2


def _file_id(path):
    st = os.stat(path)
    return [st.st_size, st.st_mtime_ns]


def _load_state(run_dir):
    try:
        with open(os.path.join(run_dir, USER_STATE)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _save_state(run_dir, board):
    jffs2 = _jffs2()
    state = {"user": jffs2.tree_stamp(board.user), "partition": _file_id(flash_path(board.path, USER_PART))}
    tmp = os.path.join(run_dir, USER_STATE + ".tmp")
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, os.path.join(run_dir, USER_STATE))


def prepare_user(board, run_dir, size, erase_size):
    """Makes the user partition from BOARD/user when BOARD/user or the partition changed since the last
    power-off of this machine. True when it was made."""
    jffs2 = _jffs2()
    image = flash_path(board.path, USER_PART)
    state = _load_state(run_dir)
    if state and state.get("user") == jffs2.tree_stamp(board.user) and state.get("partition") == _file_id(image):
        return False
    try:
        jffs2.make_image(board.user, image, size, erase_size)
    except (jffs2.Jffs2Error, OSError) as e:
        raise SetupError("cannot make the user partition from %s: %s" % (board.user, e)) from None
    _save_state(run_dir, board)
    return True


def refresh_user(board, run_dir, erase_size):
    """After a power-off: BOARD/user made to match the user partition. Returns an error text or None."""
    jffs2 = _jffs2()
    try:
        jffs2.extract_to(flash_path(board.path, USER_PART), board.user, erase_size)
    except (jffs2.Jffs2Error, OSError) as e:
        return "cannot read the user partition back into %s: %s" % (board.user, e)
    _save_state(run_dir, board)
    return None


def make_stick(src_dir, image):
    """A FAT image holding src_dir's files, as a USB stick carries them; big enough for them with room left."""
    total = 0
    for top, dirs, files in os.walk(src_dir):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(top, name)) + 32768
            except OSError:
                pass
    kib = max(STICK_MIN_KIB, (total * 5 // 4) // 1024 + 8192)
    kib += -kib % 1024
    if os.path.exists(image):
        os.unlink(image)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    # In DIR's own directory order, which the stick's FAT directory then keeps: the board lists the stick's
    # files in the order the desk machine's stick (DIR itself) shows them.
    entries = [os.path.join(src_dir, n) for n in os.listdir(src_dir)]
    steps = [["mkfs.vfat", "-C", "-n", "USB", image, str(kib)]]
    if entries:
        steps.append(["mcopy", "-i", image, "-s", "-m", "-Q"] + entries + ["::/"])
    for argv in steps:
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env)
        except FileNotFoundError:
            raise SetupError("%s is missing: install dosfstools and mtools (scripts/setup.sh)" % argv[0]) from None
        if done.returncode != 0:
            raise SetupError("cannot make the USB stick from %s (%s): %s"
                             % (src_dir, argv[0], (done.stderr or done.stdout).strip()))
    return image


def _add(tar, name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size, info.mode = len(data), mode
    tar.addfile(info, io.BytesIO(data))


def settings_disk(path, conf, argv, env, programs):
    """The disk of one boot's settings: a tar archive the board unpacks over its root.
    conf: the set-up script's variables; argv, env: the program's command line and environment (words);
    programs: {board path: host file} copied onto the board."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        text = "".join("%s=%s\n" % (k, _shell_quote(str(v))) for k, v in conf.items())
        _add(tar, "etc/boardsim/boot.conf", text.encode())
        _add(tar, "etc/boardsim/argv", b"".join(w.encode() + b"\0" for w in argv))
        _add(tar, "etc/boardsim/env", b"".join(("%s=%s" % kv).encode() + b"\0" for kv in env.items()))
        for target, source in programs.items():
            with open(source, "rb") as f:
                _add(tar, target.lstrip("/"), f.read(), 0o755)
    data = out.getvalue()
    with open(path, "wb") as f:
        f.write(data + b"\0" * (-len(data) % 512))
    return path


def _shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)
