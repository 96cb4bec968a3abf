"""The simulator's emulated devices (boardsim-devices), driven through the real MTD and i2c-dev calls by
devclient, and the board directory verbs new, env and vpd."""
import os
import signal
import subprocess
import sys
import zlib

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "sim"))

from boardsim_lib import board as boardlib  # noqa: E402
from boardsim_lib.desk import devices  # noqa: E402

pytestmark = pytest.mark.needs("desk_only", reason="boardsim-devices, the desk machine's device emulator, on its own")

BOARDSIM = os.path.join(REPO, "sim", "boardsim")
E = 65536
KERNEL_SIZE = 8 * 1024 * 1024
MTD_NORFLASH = 3


def build_dir():
    return os.environ.get("FENIX_BUILD") or os.path.join(REPO, "build")


@pytest.fixture(autouse=True)
def emulator_build(monkeypatch):
    monkeypatch.setenv("FENIX_BUILD", build_dir())
    for tool in ("boardsim-devices", "devclient"):
        assert os.access(os.path.join(build_dir(), tool), os.X_OK), f"build {tool} in {build_dir()} first"


def boardsim(*args):
    return subprocess.run([BOARDSIM, *map(str, args)], capture_output=True, text=True)


def is_mounted(path):
    target = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == target for line in f)


class Board:
    """A running emulator on a fresh board directory."""

    def __init__(self, path, mount, faults):
        self.path, self.mount, self.faults = str(path), str(mount), list(faults)
        os.makedirs(self.mount, exist_ok=True)
        self.proc = devices.start(self.path, self.mount, self.faults)

    def client(self, name, *steps, flags="rdwr"):
        """Runs devclient on mount/name; one output line per step."""
        out = subprocess.run([os.path.join(build_dir(), "devclient"), os.path.join(self.mount, name),
                              "--flags", flags, *steps], capture_output=True, text=True, timeout=30)
        assert out.returncode in (0, 1), out.stderr
        return out.stdout.splitlines()

    def log(self, which):
        path = os.path.join(self.path, "run", which + ".log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def restart(self, faults=()):
        self.stop()
        self.faults = list(faults)
        self.proc = devices.start(self.path, self.mount, self.faults)

    def stop(self):
        return devices.stop(self.proc, self.mount)


@pytest.fixture
def make_board(tmp_path):
    """make_board(*new_args, faults=[...]) -> a running Board; every emulator is stopped and its mount
    checked gone at the end of the test."""
    started = []

    def make(*new_args, faults=()):
        path = tmp_path / f"board{len(started)}"
        made = boardsim("new", path, *new_args)
        assert made.returncode == 0, made.stderr
        b = Board(path, tmp_path / f"mnt{len(started)}", faults)
        started.append(b)
        return b

    yield make
    for b in started:
        b.stop()
        assert not is_mounted(b.mount)


def info(line):
    return dict(field.split("=") for field in line.split())


# --- flash partitions -------------------------------------------------------------------------------

@pytest.mark.parametrize("new_args, part, size, erasesize", [
    ((), "kernel", KERNEL_SIZE, E),
    ((), "uboot", 512 * 1024, E),
    ((), "user-char", 16 * 1024 * 1024, E),
    (("--erase-size", "131072", "--size", "kernel=4194304"), "kernel", 4194304, 131072),
    (("--erase-size", "3000"), "kernel", KERNEL_SIZE, 3000),
    (("--erase-size", "0"), "rescue", 10 * 1024 * 1024, 0),
])
def test_getinfo_reports_the_board_geometry(make_board, new_args, part, size, erasesize):
    b = make_board(*new_args)
    got = info(b.client("mtd-" + part, "getinfo", flags="rdwr-sync")[0])
    assert (int(got["type"]), int(got["size"]), int(got["erasesize"])) == (MTD_NORFLASH, size, erasesize)
    assert b.log("flash") == [f"{part} getinfo 0 0"]


def test_every_device_file_is_there_and_erased(make_board):
    b = make_board()
    assert sorted(os.listdir(b.mount)) == sorted(devices.DEVICE_FILES)
    for part, size in boardlib.DEFAULT_SIZES.items():
        assert os.path.getsize(os.path.join(b.mount, "mtd-" + part)) == size
    with open(os.path.join(b.mount, "mtd-ubootenv"), "rb") as f:
        assert f.read() == b"\xff" * boardlib.DEFAULT_SIZES["ubootenv"]


@pytest.mark.parametrize("start, length, result", [
    (0, E, "ok"),
    (E, 2 * E, "ok"),
    (KERNEL_SIZE - E, E, "ok"),
    (0, KERNEL_SIZE, "ok"),
    (4096, E, "error EINVAL"),           # start inside a block
    (0, E + 4096, "error EINVAL"),       # length not whole blocks
    (0, 0, "error EINVAL"),
    (KERNEL_SIZE, E, "error EINVAL"),    # past the end
    (KERNEL_SIZE - E, 2 * E, "error EINVAL"),
])
def test_erase_takes_only_whole_blocks_inside_the_partition(make_board, start, length, result):
    b = make_board()
    assert b.client("mtd-kernel", f"erase:{start}:{length}") == [result]
    assert b.log("flash") == [f"kernel erase {start} {length}" + ("" if result == "ok" else " fail")]


def test_erase_with_an_odd_erase_size_uses_its_multiples(make_board):
    b = make_board("--erase-size", "3000")
    assert b.client("mtd-kernel", "erase:3000:6000", "erase:2048:3000", "erase:0:0") == [
        "ok", "error EINVAL", "error EINVAL"]
    b0 = make_board("--erase-size", "0")
    assert b0.client("mtd-kernel", "erase:0:65536") == ["error EINVAL"]


def test_erase_sets_exactly_its_blocks_back_to_ff(make_board):
    b = make_board()
    b.client("mtd-kernel", f"fill:0:{3 * E}:0")
    assert b.client("mtd-kernel", f"erase:{E}:{E}",
                    f"read:{E - 2}:4", f"read:{2 * E - 2}:4") == ["ok", "data 0000ffff", "data ffff0000"]


def test_a_write_can_only_clear_bits(make_board):
    b = make_board()
    assert b.client("mtd-kernel", "write:100:0f3c", "read:100:2",
                    "write:100:f0ff", "read:100:2",          # no erase in between: old AND new
                    f"erase:0:{E}", "write:100:a5", "read:99:3") == [
        "wrote 2", "data 0f3c", "wrote 2", "data 003c", "ok", "wrote 1", "data ffa5ff"]


def test_writes_and_reads_stop_at_the_end_of_the_partition(make_board):
    b = make_board()
    end = KERNEL_SIZE
    assert b.client("mtd-kernel", f"write:{end - 1}:0000", f"read:{end - 2}:8",
                    f"write:{end}:00", f"read:{end}:4") == [
        "wrote 1", "data ff00", "error ENOSPC", "data "]


def test_flash_content_survives_a_restart_and_lives_in_the_board_file(make_board):
    b = make_board()
    b.client("mtd-rescue", "write:65540:c0ffee", flags="rdwr")
    b.restart()
    assert b.client("mtd-rescue", "read:65540:3") == ["data c0ffee"]
    with open(os.path.join(b.path, "flash", "rescue.bin"), "rb") as f:
        f.seek(65540)
        assert f.read(3) == b"\xc0\xff\xee"


def test_flash_log_shows_each_request(make_board):
    b = make_board()
    # The board program's block rewrite: read the block, erase it, write it back in 1024-byte pieces.
    steps = [f"read:{E}:{E}", f"erase:{E}:{E}"] + [f"fill:{E + k}:1024:0" for k in range(0, E, 1024)]
    b.client("mtd-kernel", *steps, "erase:1:1", flags="rdwr-sync")
    assert b.log("flash") == ([f"kernel read {E} {E}", f"kernel erase {E} {E}"] +
                              [f"kernel write {E + k} 1024" for k in range(0, E, 1024)] +
                              ["kernel erase 1 1 fail"])


def test_logs_are_appended_across_restarts(make_board):
    b = make_board()
    b.client("mtd-uboot", "read:240:16")
    b.client("i2c-1", "slave:0x70")
    b.restart()
    b.client("mtd-uboot", "read:0:16")
    b.client("i2c-1", "slave:0x52")
    assert b.log("flash") == ["uboot read 240 16", "uboot read 0 16"]
    assert b.log("i2c") == ["1 slave 0x70", "1 slave 0x52"]


def test_device_requests_of_the_other_kind_are_refused(make_board):
    b = make_board()
    assert b.client("mtd-kernel", "slave:0x52") == ["error ENOTTY"]
    assert b.client("i2c-1", "getinfo", f"erase:0:{E}") == ["error ENOTTY", "error ENOTTY"]


# --- I2C buses, switch and EEPROM -------------------------------------------------------------------

def eeprom_bytes(b, offset, count):
    with open(os.path.join(b.path, "eeprom.bin"), "rb") as f:
        f.seek(offset)
        return f.read(count)


def test_reading_a_vpd_byte_the_way_the_board_does(make_board):
    b = make_board()
    assert boardsim("vpd", b.path, "315=213").returncode == 0
    assert b.client("i2c-1", "slave:0x70", "i2cw:01", "slave:0x52", "i2cw:013b", "i2cr:1",
                    "slave:0x70", "i2cw:00") == ["ok", "wrote 1", "ok", "wrote 2", "data d5", "ok", "wrote 1"]
    assert b.log("i2c") == ["1 slave 0x70", "1 write 0x70 01", "1 slave 0x52", "1 write 0x52 01 3b",
                            "1 read 0x52 d5", "1 slave 0x70", "1 write 0x70 00"]


def test_storing_a_vpd_byte_the_way_the_board_does(make_board):
    b = make_board()
    assert b.client("i2c-1", "slave:0x70", "i2cw:01", "slave:0x52", "i2cw:010002",
                    "slave:0x70", "i2cw:00") == ["ok", "wrote 1", "ok", "wrote 3", "ok", "wrote 1"]
    assert eeprom_bytes(b, 255, 3) == b"\xff\x02\xff"
    assert boardsim("vpd", b.path, "256").stdout == "2\n"
    b.restart()
    assert b.client("i2c-1", "slave:0x70", "i2cw:01", "slave:0x52", "i2cw:0100", "i2cr:1")[-1] == "data 02"


@pytest.mark.parametrize("mux, result", [
    (None, "error EIO"),        # switch as it powers up: nothing connected
    ("00", "error EIO"),
    ("02", "error EIO"),        # channel 1 only
    ("01", "wrote 2"),
    ("ff", "wrote 2"),
])
def test_the_eeprom_answers_only_with_channel_0_connected(make_board, mux, result):
    b = make_board()
    steps = ["slave:0x70", f"i2cw:{mux}"] if mux else []
    assert b.client("i2c-1", *steps, "slave:0x52", "i2cw:0100")[-1] == result
    if result != "wrote 2":
        assert b.log("i2c")[-1] == "1 nak 0x52 01 00"


def test_eeprom_reads_and_writes_are_sequential_and_wrap_at_4096(make_board):
    b = make_board()
    b.client("i2c-1", "slave:0x70", "i2cw:01")
    assert b.client("i2c-1", "slave:0x52", "i2cw:0ffe010203", "i2cw:0ffe", "i2cr:4") == [
        "ok", "wrote 5", "wrote 2", "data 0102" + "03ff"]
    assert eeprom_bytes(b, 4094, 2) + eeprom_bytes(b, 0, 2) == b"\x01\x02\x03\xff"


def test_the_eeprom_address_pointer_is_device_state(make_board):
    b = make_board()
    boardsim("vpd", b.path, "314=4", "315=213")
    b.client("i2c-1", "slave:0x70", "i2cw:01", "slave:0x52", "i2cw:013a", "i2cr:1")
    # Another descriptor, another process: the EEPROM goes on from where the last transfer left it.
    assert b.client("i2c-1", "slave:0x52", "i2cr:1") == ["ok", "data d5"]


def test_the_selected_address_belongs_to_the_descriptor(make_board):
    b = make_board()
    assert b.client("i2c-1", "slave:0x70", "i2cw:01") == ["ok", "wrote 1"]
    # A new descriptor starts with no address chosen (0x00): nothing answers there.
    assert b.client("i2c-1", "i2cw:00") == ["error EIO"]
    assert b.log("i2c")[-1] == "1 nak 0x00 00"


@pytest.mark.parametrize("steps, expected, log", [
    (("slave:0x70", "i2cw:01"), ["ok", "error EIO"], ["0 slave 0x70", "0 nak 0x70 01"]),
    (("slave:0x52", "i2cr:1"), ["ok", "error EIO"], ["0 slave 0x52", "0 nak 0x52"]),
])
def test_bus_0_has_no_devices(make_board, steps, expected, log):
    b = make_board()
    assert b.client("i2c-0", *steps) == expected
    assert b.log("i2c") == log


@pytest.mark.parametrize("address", ["0x80", "0x3ff"])
def test_a_10_bit_address_is_refused(make_board, address):
    b = make_board()
    assert b.client("i2c-1", f"slave:{address}") == ["error EINVAL"]


def test_the_switch_reads_back_its_control_byte(make_board):
    b = make_board()
    assert b.client("i2c-1", "slave:0x70", "i2cr:1", "i2cw:05", "i2cr:1") == [
        "ok", "data 00", "wrote 1", "data 05"]


# --- faults -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("faults, steps, expected, log", [
    (["kernel:read:2"], ["read:0:1", "read:0:1", "read:0:1"], ["data ff", "error EIO", "data ff"],
     ["kernel read 0 1", "kernel read 0 1 fail", "kernel read 0 1"]),
    (["kernel:write:1", "kernel:write:3"], ["write:0:00", "write:1:00", "write:2:00", "read:0:3"],
     ["error EIO", "wrote 1", "error EIO", "data ff00ff"],
     ["kernel write 0 1 fail", "kernel write 1 1", "kernel write 2 1 fail", "kernel read 0 3"]),
    (["kernel:erase:2"], ["write:0:00", f"erase:0:{E}", f"erase:0:{E}", "write:0:00", f"erase:0:{E}", "read:0:1"],
     ["wrote 1", "ok", "error EIO", "wrote 1", "ok", "data ff"],
     ["kernel write 0 1", f"kernel erase 0 {E}", f"kernel erase 0 {E} fail", "kernel write 0 1",
      f"kernel erase 0 {E}", "kernel read 0 1"]),
    (["kernel:getinfo:1"], ["getinfo"], ["error EIO"], ["kernel getinfo 0 0 fail"]),
    (["rfs:read:1"], ["read:0:1"], ["data ff"], ["kernel read 0 1"]),   # faults stay on their partition
])
def test_the_nth_request_fails(make_board, faults, steps, expected, log):
    b = make_board(faults=faults)
    assert b.client("mtd-kernel", *steps) == expected
    assert b.log("flash") == log


def test_size0_reports_no_flash(make_board):
    b = make_board(faults=["kernel:size0"])
    got = info(b.client("mtd-kernel", "getinfo")[0])
    assert (got["size"], got["erasesize"]) == ("0", str(E))
    assert info(b.client("mtd-rfs", "getinfo")[0])["size"] == str(10 * 1024 * 1024)


@pytest.mark.parametrize("name", ["kernel", "user-char", "i2c-0", "i2c-1"])
def test_an_absent_device_has_no_file(make_board, name):
    b = make_board(faults=[f"absent:{name}"])
    file = name if name.startswith("i2c") else "mtd-" + name
    assert b.client(file, "getinfo") == ["open error ENOENT"]
    assert sorted(os.listdir(b.mount)) == sorted(set(devices.DEVICE_FILES) - {file})


def test_a_silent_eeprom_never_answers(make_board):
    b = make_board(faults=["eeprom:silent"])
    assert b.client("i2c-1", "slave:0x70", "i2cw:01", "slave:0x52", "i2cw:0100", "i2cr:1",
                    "slave:0x70", "i2cw:00") == ["ok", "wrote 1", "ok", "error EIO", "error EIO", "ok", "wrote 1"]


@pytest.mark.parametrize("spec", ["kernel:read:0", "kernel:read:x", "kernel:seek:1", "boot:read:1",
                                  "absent:i2c-2", "eeprom:loud", "kernel:size1", "kernel", ""])
def test_a_malformed_fault_is_refused_by_both_sides(tmp_path, spec):
    with pytest.raises(ValueError, match="fault"):
        devices.validate_faults([spec])
    assert boardsim("new", tmp_path / "b").returncode == 0
    (tmp_path / "m").mkdir()
    out = subprocess.run([devices.emulator_path(), "--board", str(tmp_path / "b"), "--mount", str(tmp_path / "m"),
                          "--fault", spec], capture_output=True, text=True, timeout=10)
    assert out.returncode == 2 and "fault" in out.stderr
    assert not is_mounted(tmp_path / "m")


def test_a_missing_board_is_reported(tmp_path):
    (tmp_path / "m").mkdir()
    proc = subprocess.Popen(devices.emulator_command(tmp_path / "none", tmp_path / "m"),
                            stderr=subprocess.PIPE, text=True)
    with pytest.raises(RuntimeError, match="board.json"):
        devices.wait_ready(tmp_path / "m", proc)


# --- wiping the persistent filesystem ---------------------------------------------------------------

@pytest.fixture
def user_content(tmp_path):
    """Fills BOARD/user the way a used board has it, plus a link that points outside it."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_text("not the board's")

    def fill(b):
        user = os.path.join(b.path, "user")
        os.makedirs(os.path.join(user, "images", "rejected"))
        with open(os.path.join(user, "images", "image1"), "wb") as f:
            f.write(b"\0" * 1000)
        open(os.path.join(user, "images", "rejected", "0123456789abcdef0123456789abcdef"), "w").close()
        os.symlink(outside, os.path.join(user, "link"))
        return user
    fill.outside = outside
    return fill


USER_SIZE = 16 * 1024 * 1024


@pytest.mark.parametrize("steps", [
    [f"erase:0:{USER_SIZE}"],
    [f"erase:{k}:{E}" for k in range(0, USER_SIZE, E)],     # flash_eraseall goes block by block
])
def test_erasing_all_of_user_char_empties_the_user_directory(make_board, user_content, steps):
    b = make_board()
    user = user_content(b)
    b.client("mtd-user-char", *steps)
    assert os.listdir(user) == []
    assert (user_content.outside / "keep").read_text() == "not the board's"


@pytest.mark.parametrize("steps", [
    [f"erase:0:{USER_SIZE - E}"],
    # block 0 written after its erase: the partition is not all erased when the last block is
    [f"erase:0:{USER_SIZE // 2}", "write:5:00", f"erase:{USER_SIZE // 2}:{USER_SIZE // 2}"],
])
def test_a_partial_erase_keeps_the_user_directory(make_board, user_content, steps):
    b = make_board()
    user = user_content(b)
    b.client("mtd-user-char", *steps)
    assert sorted(os.listdir(user)) == ["images", "link"]


def test_erasing_another_partition_keeps_the_user_directory(make_board, user_content):
    b = make_board()
    user = user_content(b)
    b.client("mtd-rescue", f"erase:0:{10 * 1024 * 1024}")
    assert sorted(os.listdir(user)) == ["images", "link"]


# --- the /user pass-through -------------------------------------------------------------------------

def test_a_file_replaced_or_removed_while_open_keeps_no_name(make_board):
    b = make_board()
    images = os.path.join(b.mount, "user", "images")
    backing = os.path.join(b.path, "user", "images")
    os.makedirs(images, exist_ok=True)  # a new board may hold the directory already
    with open(os.path.join(images, "image1"), "wb") as f:
        f.write(b"old")
    with open(os.path.join(images, "image1.new"), "wb") as f:
        f.write(b"new")
        f.flush()
        os.fsync(f.fileno())
    held = [open(os.path.join(images, "image1"), "rb"), open(os.path.join(images, "scratch"), "w+b")]
    os.rename(os.path.join(images, "image1.new"), os.path.join(images, "image1"))
    dir_fd = os.open(images, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(dir_fd)
    os.close(dir_fd)
    os.unlink(os.path.join(images, "scratch"))
    # The open files still work; neither is listed under any name.
    assert held[0].read() == b"old"
    held[1].write(b"still writable")
    held[1].seek(0)
    assert held[1].read() == b"still writable"
    assert os.listdir(images) == ["image1"]
    with open(os.path.join(images, "image1"), "rb") as f:
        assert f.read() == b"new"

    # The emulator is killed while they are open: the next start drops the files it kept for them (a clean
    # stop removes them itself).
    b.proc.kill()
    b.stop()
    for f in held:
        try:
            f.close()
        except OSError:
            pass
    assert len(os.listdir(backing)) == 3
    b.restart()
    assert os.listdir(backing) == ["image1"]
    assert os.listdir(images) == ["image1"]


# --- teardown ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_unmounts_and_exits_0(make_board, sig):
    b = make_board()
    fd = os.open(os.path.join(b.mount, "mtd-kernel"), os.O_RDWR)   # an open file does not hold it up
    b.proc.send_signal(sig)
    assert b.proc.wait(10) == 0
    assert not is_mounted(b.mount)
    with pytest.raises(OSError):          # the device is gone under the descriptor
        os.pread(fd, 1, 0)
    try:
        os.close(fd)
    except OSError:
        pass
    assert not is_mounted(b.mount)


# --- board directory verbs --------------------------------------------------------------------------

def test_new_makes_an_erased_board(tmp_path):
    out = boardsim("new", tmp_path / "b", "--size", "rescue=131072")
    assert out.returncode == 0, out.stderr
    b = boardlib.load_board(tmp_path / "b")
    assert b["erase_size"] == E and b["partitions"]["rescue"] == 131072
    assert b["partitions"]["kernel"] == KERNEL_SIZE
    for part, size in b["partitions"].items():
        assert (tmp_path / "b" / "flash" / f"{part}.bin").read_bytes() == b"\xff" * size
    assert (tmp_path / "b" / "eeprom.bin").read_bytes() == b"\xff" * 4096
    # /user as the rescue menu's wipe leaves it: nothing but the empty images directory.
    assert os.listdir(tmp_path / "b" / "user") == ["images"] and os.listdir(tmp_path / "b" / "user" / "images") == []
    assert os.listdir(tmp_path / "b" / "tftp") == []


@pytest.mark.parametrize("args, message", [
    (("--size", "kernel=1000"), "not a multiple of the erase size 65536"),
    (("--size", "kernel=0"), "must be positive"),
    (("--size", "boot=65536"), "unknown partition"),
    (("--size", "kernel"), "expected PART=BYTES"),
    (("--erase-size", "-1"), "must not be negative"),
    (("--erase-size", "64k"), "not a number"),
    (("--size", "kernel=8M"), "not a number"),
])
def test_new_refuses_a_bad_geometry(tmp_path, args, message):
    out = boardsim("new", tmp_path / "b", *args)
    assert out.returncode == 1 and message in out.stderr
    assert not (tmp_path / "b" / "board.json").exists()


@pytest.mark.parametrize("erase_size", ["0", "3000"])
def test_new_allows_an_odd_erase_size_with_a_warning(tmp_path, erase_size):
    out = boardsim("new", tmp_path / "b", "--erase-size", erase_size)
    assert out.returncode == 0 and "warning" in out.stderr and "not a power of two" in out.stderr
    assert boardlib.load_board(tmp_path / "b")["erase_size"] == int(erase_size)


def test_env_writes_a_checksummed_environment(tmp_path):
    boardsim("new", tmp_path / "b")
    assert boardsim("env", tmp_path / "b", "gdb=1", "gdbport=2345").returncode == 0
    part = (tmp_path / "b" / "flash" / "ubootenv.bin").read_bytes()
    assert len(part) == 256 * 1024
    assert part[4:4 + 21] == b"gdb=1\0gdbport=2345\0\0\0" and part[25:] == b"\0" * (len(part) - 25)
    assert int.from_bytes(part[:4], "big") == zlib.crc32(part[4:])
    assert boardsim("env", "--replace", tmp_path / "b").returncode == 0
    assert (tmp_path / "b" / "flash" / "ubootenv.bin").read_bytes() == b"\xff" * len(part)


def test_vpd_prints_and_sets_bytes(tmp_path):
    boardsim("new", tmp_path / "b")
    assert boardsim("vpd", tmp_path / "b", "256=2", "0x13b=213").returncode == 0
    out = boardsim("vpd", tmp_path / "b", "256", "314", "315")
    assert out.stdout == "2\n255\n213\n"
    assert boardlib.read_vpd(tmp_path / "b", 256) == 2


@pytest.mark.parametrize("verb, args, message", [
    ("vpd", ("256",), "no board at"),
    ("env", ("gdb=1",), "no board at"),
])
def test_verbs_report_a_missing_board(tmp_path, verb, args, message):
    out = boardsim(verb, tmp_path / "none", *args)
    assert out.returncode == 2 and message in out.stderr


@pytest.mark.parametrize("args, message", [
    (("4096",), "VPD offset 4096"),
    (("-1",), "VPD offset -1"),
    (("x",), "not a number"),
    (("256=256",), "VPD value 256"),
    (("256=two",), "not a number"),
    (("256=1", "5000=1"), "VPD offset 5000"),
])
def test_vpd_refuses_a_bad_offset_or_value(tmp_path, args, message):
    boardsim("new", tmp_path / "b")
    out = boardsim("vpd", tmp_path / "b", *args)
    assert out.returncode == 1 and message in out.stderr
    assert (tmp_path / "b" / "eeprom.bin").read_bytes() == b"\xff" * 4096   # nothing half done


@pytest.mark.parametrize("unshare", [["--mount"], ["--user", "--map-root-user", "--mount"]])
def test_the_devices_work_bound_into_a_board_root_inside_a_namespace(tmp_path, unshare):
    """As the runtime uses them: emulator started inside a private mount namespace, ready when its mount is
    there in that namespace, each file bound onto ROOT/dev/<name>; nothing of it shows outside."""
    assert boardsim("new", tmp_path / "b").returncode == 0
    (tmp_path / "m").mkdir()
    (tmp_path / "root" / "dev").mkdir(parents=True)
    (tmp_path / "root" / "dev" / "mtd-kernel").touch()
    emulator = " ".join(devices.emulator_command(tmp_path / "b", tmp_path / "m"))
    script = f"""
        {emulator} & emu=$!
        read go
        mount --bind {tmp_path}/m/mtd-kernel {tmp_path}/root/dev/mtd-kernel
        {build_dir()}/devclient {tmp_path}/root/dev/mtd-kernel --flags rdwr-sync getinfo write:0:00
        umount {tmp_path}/root/dev/mtd-kernel
        kill -TERM $emu; wait $emu; echo emulator $?
    """
    proc = subprocess.Popen(["unshare", *unshare, "--propagation", "private", "--fork", "sh", "-c", script],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        devices.wait_ready(tmp_path / "m", proc)
        assert not is_mounted(tmp_path / "m")
        out, err = proc.communicate("go\n", timeout=30)
    finally:
        proc.kill()
    assert out.splitlines() == [f"type={MTD_NORFLASH} flags=3072 size={KERNEL_SIZE} erasesize={E} writesize=1",
                                "wrote 1", "emulator 0"], err
    assert (tmp_path / "b" / "flash" / "kernel.bin").read_bytes()[:2] == b"\x00\xff"
