"""boardsim's desk verbs, which need no root and no running board: the set-up errors of every verb, env's
listing and editing, and status on boards laid out by hand (sections made here from the format alone, with
struct and zlib). tests/board/test_boardsim_status.py holds status against what the board program does."""
import fcntl
import hashlib
import json
import os
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("FENIX_BUILD", REPO / "build")).resolve()
BOARDSIM = REPO / "sim" / "boardsim"
ENV_SIZE = 256 * 1024
TYPES = {"app": 0x01475259, "uboot": 0x02475259, "kernel": 0x03475259, "rfs": 0x04475259, "dft": 0x05475259,
         "diags": 0x06475259}

sys.path.insert(0, str(REPO / "sim"))
from boardsim_lib import cli  # noqa: E402


def boardsim(*args, env=None):
    return subprocess.run([sys.executable, str(BOARDSIM), *map(str, args)], capture_output=True,
                          env={**os.environ, "FENIX_BUILD": str(BUILD), **(env or {})}, stdin=subprocess.DEVNULL)


def ok(*args):
    done = boardsim(*args)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode()


def status(board):
    return json.loads(ok("status", "--json", board))


def section(type_, version, payload):
    ident = int.from_bytes(bytes(int(x) for x in version.split(".")), "big")
    rest = struct.pack(">III", len(payload), TYPES[type_], ident) + payload
    return struct.pack(">I", ~zlib.crc32(rest) & 0xFFFFFFFF) + rest


@pytest.fixture
def board(tmp_path):
    path = tmp_path / "board"
    ok("new", path)
    return path


def env_part(board):
    return (board / "flash" / "ubootenv.bin").read_bytes()


def saved_env(*entries, size=ENV_SIZE):
    body = b"".join(e + b"\0" for e in entries).ljust(size - 4, b"\0")
    return zlib.crc32(body).to_bytes(4, "big") + body


def short(value):
    """A test id for a partition's bytes: their first entries, or what they are."""
    if isinstance(value, bytes):
        if value.count(0xFF) == len(value):
            return "erased"
        text = value[4:60].split(b"\0\0")[0].replace(b"\0", b",").decode(errors="replace")
        return "".join(c if c.isprintable() and c not in " []" else "_" for c in text) or "zeros"
    return None


def bad_checksum(data):
    return bytes([data[0] ^ 0x80]) + data[1:]


def put_env(board, data):
    (board / "flash" / "ubootenv.bin").write_bytes(data)


# --- set-up errors --------------------------------------------------------------------------------------

def make_plain_file(tmp_path):
    (tmp_path / "board").write_text("not a board\n")


def eeprom_directory(tmp_path):
    ok("new", tmp_path / "board")
    (tmp_path / "board" / "eeprom.bin").unlink()
    (tmp_path / "board" / "eeprom.bin").mkdir()


def env_directory(tmp_path):
    ok("new", tmp_path / "board")
    (tmp_path / "board" / "flash" / "ubootenv.bin").unlink()
    (tmp_path / "board" / "flash" / "ubootenv.bin").mkdir()


def broken_board_json(tmp_path):
    ok("new", tmp_path / "board")
    (tmp_path / "board" / "board.json").write_text("{not json")


@pytest.mark.parametrize("setup, args, message", [
    (make_plain_file, ("new", "{b}"), "{b} exists and is not a directory"),
    (make_plain_file, ("new", "{b}/inside"), "cannot make a board in {b}/inside"),
    (eeprom_directory, ("vpd", "{b}", "256"), "{b}/eeprom.bin is a directory: the board keeps its VPD EEPROM"),
    (eeprom_directory, ("vpd", "{b}", "256=2"), "{b}/eeprom.bin is a directory"),
    (env_directory, ("env", "{b}"), "{b}/flash/ubootenv.bin is a directory: the board keeps its boot environment"),
    (env_directory, ("env", "{b}", "shell=on"), "{b}/flash/ubootenv.bin is a directory"),
    (env_directory, ("env", "--replace", "{b}", "shell=on"), "{b}/flash/ubootenv.bin is a directory"),
    (broken_board_json, ("vpd", "{b}", "256"), "cannot read {b}/board.json"),
    (broken_board_json, ("status", "{b}"), "cannot read {b}/board.json"),
])
def test_a_board_that_is_not_as_boardsim_keeps_it_is_one_line_and_status_2(tmp_path, setup, args, message):
    b = tmp_path / "board"
    setup(tmp_path)
    done = boardsim(*(a.format(b=b) for a in args))
    err = done.stderr.decode()
    assert done.returncode == 2, err
    assert err.count("\n") == 1 and err.startswith("boardsim %s: " % args[0]) and message.format(b=b) in err, err


# Every verb that takes a board, with the arguments it needs besides it; new and demo make their board.
MISSING_BOARD = {
    "env": [("{b}",), ("{b}", "shell=on"), ("{b}", "--unset", "shell"), ("--replace", "{b}")],
    "vpd": [("{b}", "256"), ("{b}", "256=1")],
    "status": [("{b}",), ("--json", "{b}")],
    "boot": [("{b}", "--program", "/bin/true")],
    "exec": [("{b}", "--", "/bin/true")],
}


def test_every_verb_that_takes_a_board_is_in_the_missing_board_table():
    parser = cli.build_parser()
    verbs = next(a for a in parser._actions if a.dest == "verb").choices
    assert sorted(set(verbs) - {"new", "demo"}) == sorted(MISSING_BOARD)


@pytest.mark.parametrize("verb, args", [(v, a) for v, rows in MISSING_BOARD.items() for a in rows])
def test_a_missing_board_is_status_2_for_every_verb(tmp_path, verb, args):
    done = boardsim(verb, *(a.format(b=tmp_path / "none") for a in args))
    err = done.stderr.decode()
    assert done.returncode == 2, err
    if verb in ("boot", "exec") and os.geteuid() != 0:
        assert "needs root" in err
    else:
        none = tmp_path / "none"
        assert "no board at %s: make one with `sim/boardsim new %s`" % (none, none) in err


# --- env: listing and editing ---------------------------------------------------------------------------

ERASED = b"\xff" * ENV_SIZE


@pytest.mark.parametrize("start, args, entries", [
    (ERASED, ["a=1", "b=2"], [b"a=1", b"b=2"]),
    (saved_env(b"a=1", b"b=2"), ["b=3"], [b"a=1", b"b=3"]),                 # in place
    (saved_env(b"a=1", b"b=2"), ["c=3", "a=4"], [b"a=4", b"b=2", b"c=3"]),  # new ones at the end
    (saved_env(b"a=1", b"b=2"), ["a=1", "a=5"], [b"a=5", b"b=2"]),          # the last of one name wins
    (saved_env(b"a=1", b"b=2"), ["--unset", "a"], [b"b=2"]),
    (saved_env(b"a=1", b"b=2"), ["--unset", "a", "--unset", "b", "c=3"], [b"c=3"]),
    (saved_env(b"a=1"), ["--unset", "b", "c=3"], [b"a=1", b"c=3"]),         # entries after an option too
    (saved_env(b"x=a=b"), ["x=c=d"], [b"x=c=d"]),                          # the name ends at the first =
    (saved_env(b"gdbport=1"), ["gdbport="], [b"gdbport="]),                # an empty value is an entry
    (bad_checksum(saved_env(b"a=1")), ["b=2"], [b"a=1", b"b=2"]),
    (saved_env(b"a=1"), ["--replace", "z=9"], [b"z=9"]),
], ids=short)
def test_env_changes_the_entries_named_and_keeps_the_others(board, start, args, entries):
    put_env(board, start)
    ok("env", board, *args)
    assert env_part(board) == saved_env(*entries)
    assert ok("env", board) == "".join(e.decode() + "\n" for e in entries)


def test_env_unset_of_the_last_entry_leaves_a_saved_empty_environment(board):
    put_env(board, saved_env(b"shell=on"))
    ok("env", board, "--unset", "shell")
    assert env_part(board) == saved_env()
    done = boardsim("env", board)
    assert done.returncode == 0 and done.stdout == b"" and done.stderr == b""


@pytest.mark.parametrize("start, args, status, message", [
    (saved_env(b"a=1"), ["--unset", "zz"], 0, "no entry zz to unset"),
    (saved_env(b"a=1"), ["=x"], 1, "environment entry '=x': expected NAME=VALUE"),
    (saved_env(b"a=1"), ["b=2", "novalue"], 1, "environment entry 'novalue': expected NAME=VALUE"),
    (saved_env(b"a=1"), ["--unset", "a=1"], 1, "--unset 'a=1': expected a NAME"),
    (saved_env(b"a=1"), ["--replace", "--unset", "a"], 1, "--unset has no place beside it"),
    (saved_env(b"a=1")[:8] + b"x" * (ENV_SIZE - 8), ["b=2"], 1,
     "damaged (the bytes from 8 on are not ended by a NUL)"),
    (saved_env(b"a=1", b"noequals"), ["b=2"], 1, "is not NAME=VALUE"),
    (saved_env(b"a=1")[:ENV_SIZE - 1] + b"x", ["b=2"], 1, "is not NUL padding"),
], ids=short)
def test_env_refuses_what_it_cannot_keep_and_changes_nothing(board, start, args, status, message):
    put_env(board, start)
    done = boardsim("env", board, *args)
    assert done.returncode == status and message in done.stderr.decode(), done.stderr.decode()
    assert env_part(board) == start


def test_a_damaged_environment_can_be_written_anew_with_replace(board):
    put_env(board, (b"garbage without an end" * 20000)[:ENV_SIZE])
    ok("env", "--replace", board, "shell=on")
    assert env_part(board) == saved_env(b"shell=on")


@pytest.mark.parametrize("start, stdout, note", [
    (ERASED, "", "is erased: no entries"),
    (bad_checksum(saved_env(b"a=1")), "a=1\n", "the checksum does not match"),
    (saved_env(b"a=1", b"b")[:ENV_SIZE], "a=1\n", "damaged: the entry at byte 8 is not NAME=VALUE"),
    (saved_env(b"a=1", b"bootargs=console=ttyS0 shell=on"), "a=1\nbootargs=console=ttyS0 shell=on\n", None),
], ids=short)
def test_env_lists_the_entries_and_says_what_is_odd_on_standard_error(board, start, stdout, note):
    put_env(board, start)
    done = boardsim("env", board)
    assert done.returncode == 0 and done.stdout.decode() == stdout
    assert (note in done.stderr.decode()) if note else done.stderr == b""


# --- status: the environment as the board takes it -------------------------------------------------------

DEFAULTS = {"gdb_enable": 0, "gdbserver_enable": 0, "gdbport": 1234, "shell_enable": 0, "memchk_enable": 0,
            "rescue_enable": 0, "standalone_diags": 0}


@pytest.mark.parametrize("partition, flags", [
    (ERASED, {}),
    (bytes(ENV_SIZE), {}),
    (saved_env(b"gdbserver=on", b"gdb=off"), {"gdb_enable": 1, "gdbserver_enable": 1}),
    (saved_env(b"gdb=on", b"gdbserver=off"), {"gdb_enable": 1}),
    (saved_env(b"gdbport=80"), {"gdbport": 80}),
    (saved_env(b"gdbport=", b"bootdelay=3"), {}),
    (saved_env(b"gdbport=", b"77=x"), {"gdbport": 77}),        # "%d" skips the separator: the next entry's
    (saved_env(b"gdbport=-5"), {"gdbport": -5}),
    (saved_env(b"gdbport=99999999999"), {"gdbport": 2147483647}),
    (saved_env(b"diagnostics=rescue"), {"rescue_enable": 1}),
    (saved_env(b"diagnostics=diags"), {"standalone_diags": 1}),
    (saved_env(b"diagnostics=other", b"diagnostics=rescue"), {}),  # only the first occurrence counts
    (saved_env(b"myshell=on"), {"shell_enable": 1}),
    (saved_env(b"bootargs=console=ttyS0 shell=on", b"shell=off"), {"shell_enable": 1}),
    (saved_env(b"memchk=ON", b"shell=only"), {"shell_enable": 1}),
    (saved_env(b"memchk=one"), {"memchk_enable": 1}),
    (saved_env(b"gdb=on")[:4] + b"\0" * 4 + saved_env(b"gdb=on")[8:], {}),  # the key cut: nothing
    (saved_env(b"a=1")[:100] + b"shell=on\0" + saved_env(b"a=1")[109:], {"shell_enable": 1}),  # after the end
    (saved_env(b"a=1")[:0x20004] + b"shell=on\0" + saved_env(b"a=1")[0x2000D:], {}),  # past the 128 KiB read
], ids=short)
def test_status_shows_the_flags_the_board_takes_from_the_environment(board, partition, flags):
    put_env(board, partition)
    got = status(board)["environment"]["flags"]
    assert {f: d["value"] for f, d in got.items()} == dict(DEFAULTS, **flags)


def test_status_names_where_each_flag_came_from(board):
    put_env(board, saved_env(b"bootargs=console=ttyS0 shell=on", b"gdbserver=on", b"gdbport=99999999999"))
    flags = status(board)["environment"]["flags"]
    assert flags["shell_enable"] == {"value": 1, "default": 0, "key": "shell=",
                                     "entry": "bootargs=console=ttyS0 shell=on", "at": 4, "inside_entry": True,
                                     "past_end": False}
    assert flags["gdb_enable"]["by_gdbserver"] and flags["gdb_enable"]["entry"] is None
    assert (flags["gdbport"]["value"], flags["gdbport"]["value_64bit"]) == (2147483647, 1215752191)
    assert flags["memchk_enable"]["entry"] is None
    text = ok("status", board)
    assert "  shell_enable      1          from 'bootargs=console=ttyS0 shell=on' (inside the entry)\n" in text
    assert "  gdb_enable        1          set by gdbserver=on\n" in text
    assert "; a 64-bit build reads 1215752191\n" in text


def test_status_of_a_flash_the_board_cannot_use_keeps_every_default(tmp_path):
    b = tmp_path / "board"
    ok("new", b, "--erase-size", "3000")
    put_env(b, saved_env(b"diagnostics=rescue"))
    env = status(b)["environment"]
    assert env["entries"] == ["diagnostics=rescue"] and not env["board_reads_it"]
    assert {f: d["value"] for f, d in env["flags"].items()} == DEFAULTS
    assert "the board cannot use this flash (erase size 3000) and keeps every default" in ok("status", b)


# --- status: slots, EEPROM, flash, rejected list, run ----------------------------------------------------

APP1 = section("app", "1.2.3.4", b"application one" * 10)
APP2 = section("app", "2.0.0.2", b"application two" * 10)
KERNEL = section("kernel", "3.1.0.7", bytes(range(256)) * 40)


def bad(data):
    return data[:-1] + bytes([data[-1] ^ 1])


@pytest.mark.parametrize("content, state, sections, boots, shows", [
    (None, "missing", [], None, None),
    (b"", "empty", [], None, "0.0.0.0"),
    (APP1, "image", [("app", "1.2.3.4", "good")], ("app", "1.2.3.4", "good", 0), "1.2.3.4"),
    (bad(APP1), "image", [("app", "1.2.3.4", "bad")], ("app", "1.2.3.4", "bad", 0), "1.2.3.4"),
    (KERNEL + APP2, "image", [("kernel", "3.1.0.7", "good"), ("app", "2.0.0.2", "good")],
     ("app", "2.0.0.2", "good", len(KERNEL)), "3.1.0.7"),
    (KERNEL, "image", [("kernel", "3.1.0.7", "good")], None, "3.1.0.7"),
    (APP1[:100], "image", [("app", "1.2.3.4", "truncated")], ("app", "1.2.3.4", "truncated", 0), "1.2.3.4"),
    (b"#!/bin/sh\necho not an image\n", "not an image", [], None, None),
], ids=short)
def test_status_shows_each_slot_as_the_boot_scan_takes_it(board, content, state, sections, boots, shows):
    if content is not None:
        (board / "user" / "images" / "image2").write_bytes(content)
    slot = status(board)["slots"][1]
    assert (slot["state"], slot["slot"]) == (state, 2)
    assert [(s["type"], s["version"], s["status"]) for s in slot["sections"]] == sections
    b = slot["boots"]
    assert (b and (b["type"], b["version"], b["status"], b["offset"])) == (boots or None)
    assert slot["shows"] == shows or state == "not an image"


def test_status_says_a_slot_that_is_a_directory_is_not_a_file(board):
    (board / "user" / "images" / "image1").mkdir()
    assert status(board)["slots"][0]["state"] == "not a file"


def write_partition(board, part, data, at=0):
    with open(board / "flash" / (part + ".bin"), "r+b") as f:
        f.seek(at)
        f.write(data)


def test_status_shows_each_partition_installed_version_or_erased(board):
    write_partition(board, "kernel", KERNEL)
    write_partition(board, "rfs", b"\x12\x34" * 5000)
    uboot = bytearray(b"\x11" * 4096)
    uboot[240:256] = struct.pack(">IIII", 0xdeadbeef, 4096, TYPES["uboot"], 0x02000100)
    write_partition(board, "uboot", bytes(uboot))
    write_partition(board, "rescue", b"\xff" * 16 + b"\0", at=1000)  # erased where the header is, not all
    flash = status(board)["flash"]
    assert (flash["kernel"]["state"], flash["kernel"]["erased_from"], flash["kernel"]["shows"]) == \
        ("image", len(KERNEL), "3.1.0.7")
    assert [(s["type"], s["status"]) for s in flash["kernel"]["sections"]] == [("kernel", "good")]
    assert (flash["rfs"]["state"], flash["rfs"]["not_image"]) == ("not an image", True)
    assert (flash["uboot"]["state"], flash["uboot"]["shows"], flash["uboot"]["payload_len"]) == \
        ("boot loader", "2.0.1.0", 4096)
    assert (flash["devicetree"]["state"], flash["devicetree"]["shows"]) == ("erased", "255.255.255.255")
    assert (flash["rescue"]["state"], flash["rescue"]["erased_from"]) == ("not an image", None)
    assert flash["ubootenv"]["state"] == "environment" and flash["user-char"]["state"] == "user filesystem"
    text = ok("status", board)
    assert "  kernel      kernel 3.1.0.7 good; erased from byte %d\n" % len(KERNEL) in text
    assert "  uboot       boot loader 2.0.1.0, payload 4096 bytes (header copy at byte 240)\n" in text
    assert "  rfs         not an image section (the version list shows 18.52.18.52)\n" in text


FAKE_TOOL = """#!/bin/sh
# fenix-image info as it reports an erased tail and a file that is no image
case "$(head -c 4 "$3" | od -An -tx1 | tr -d ' ')" in
  00000000) echo "fenix-image: $3: not an image section" >&2; exit 1 ;;
esac
echo '{"size": 10, "sections": [{"offset": 0, "type": "kernel", "magic": 55005785, "form": "plain",
 "header_len": 16, "len": 4, "size": 20, "id": 1, "version": "0.0.0.1", "crc": 5, "crc_hex": "0x00000005",
 "status": "good"}], "partial": 0, "erased_from": 20}'
"""


def test_status_reads_the_erased_tail_and_non_images_as_a_newer_fenix_image_gives_them(board, tmp_path):
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "fenix-image").write_text(FAKE_TOOL)
    (tools / "fenix-image").chmod(0o755)
    write_partition(board, "kernel", b"\x01\x02")
    write_partition(board, "rfs", b"\0" * 20)
    done = boardsim("status", "--json", board, env={"FENIX_BUILD": str(tools)})
    flash = json.loads(done.stdout)["flash"]
    assert (flash["kernel"]["erased_from"], flash["kernel"]["sections"][0]["crc_hex"]) == (20, "0x00000005")
    assert (flash["rfs"]["state"], flash["rfs"]["sections"]) == ("not an image", [])


@pytest.mark.parametrize("offset, value, key, meaning", [
    (256, 2, "selected_image", "slot 2"),
    (256, 255, "selected_image", "no slot (never written): the board boots slot 1 first"),
    (256, 7, "selected_image", "no slot (only 1 and 2 name one): the board boots slot 1 first"),
    (314, 3, "booted_image", "the application image on the USB stick"),
    (314, 4, "booted_image", "the image of the rescue partition"),
    (314, 9, "booted_image", "no image (the board records 1 to 4)"),
    (315, 213, "usb_boot", "on: the board tries a USB stick at power-on"),
    (315, 212, "usb_boot", "off (213 turns it on)"),
])
def test_status_names_the_eeprom_bytes(board, offset, value, key, meaning):
    ok("vpd", board, "%d=%d" % (offset, value))
    got = status(board)["eeprom"][key]
    assert (got["offset"], got["value"], got["meaning"]) == (offset, value, meaning)


def test_status_matches_rejected_entries_with_the_slots(board):
    (board / "user" / "images" / "image1").write_bytes(APP1)
    rejected = board / "user" / "images" / "rejected"
    rejected.mkdir()
    (rejected / hashlib.md5(APP1).hexdigest()).touch()
    (rejected / "not-a-digest").touch()
    assert status(board)["rejected"] == {"exists": True, "entries": [
        {"name": hashlib.md5(APP1).hexdigest(), "digest": True, "matches": ["image1"]},
        {"name": "not-a-digest", "digest": False, "matches": []}]}


def test_status_shows_the_holder_of_the_board_lock_and_its_stick(board, tmp_path):
    run = board / "run"
    (run / "boot.json").write_text(json.dumps({"usb": str(tmp_path / "stick")}))
    (run / "lock").write_text("999999 boot\n")  # left by a boardsim that was killed: nobody holds it
    assert status(board)["running"]["running"] is False
    with open(run / "lock", "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write("%d boot e500\n" % os.getpid())
        f.flush()
        (run / "flash.log").write_text("[boardsim] boot 2 of 3 at 2025-06-01 10:15:02.345 +0000\n"
                                       "kernel read 0 16\n")
        got = status(board)["running"]
        assert got == {"running": True, "pid": os.getpid(), "verb": "boot", "machine": "e500",
                       "power_on": "boot 2 of 3 at 2025-06-01 10:15:02.345 +0000",
                       "stick": str(tmp_path / "stick")}
        assert ("running: boardsim boot, pid %d, machine e500, boot 2 of 3 at 2025-06-01 10:15:02.345 +0000; stick %s\n"
                % (os.getpid(), tmp_path / "stick")) in ok("status", board)
    assert status(board)["running"]["running"] is False
