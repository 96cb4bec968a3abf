"""The launch of an extracted application on the simulated board: the compatibility question, the image's
install script and environment file, and every launch mode, seen through the root filesystem's stand-ins
(/bin/backtrace, /bin/gdbserver, libduma.so.0.0.0) and a debugger taken from the other slot."""
import gzip
import os

import pytest

from boot_support import (NORMAL_END, RESET_END, app_archive, assert_in_order, boot_through, debugger_payload,
                          put_app_slot, put_slot, section)
from mgmt_support import skip_port_dialogue
from waiting import wait_until_blocked

APP = "/tmp/home/bin/mp.elf.strip"
QUESTION = "Would you like to enter recovery mode to download a new image? y/N: "


@pytest.mark.parametrize("key", ["n", "N", "x", "\r"])
def test_missing_distro_id_asks_and_any_key_but_y_goes_on(board, tmp_path, key):
    put_app_slot(board, tmp_path, 1, "unmarked", distro_id=False)
    with board.boot() as con:
        con.expect_exact("WARNING: Suspected incompatible application image detected during unpacking")
        con.expect_exact(QUESTION)
        con.send(key)
        con.expect_exact("APP unmarked running")
        con.wait()
        text = con.transcript()
    assert "Rescue" not in text
    assert text.endswith(NORMAL_END)


def test_missing_distro_id_y_enters_rescue_then_launches(board, tmp_path):
    put_app_slot(board, tmp_path, 1, "unmarked", distro_id=False)
    with board.boot() as con:
        con.expect_exact(QUESTION)
        con.send("y")
        con.expect_exact("Entering Rescue Mode.")
        con.expect_exact("Option? : ")
        con.send("e")
        con.expect_exact("APP unmarked running")
        con.wait()


def test_install_script_and_environment_file_reach_the_application(board, tmp_path):
    put_app_slot(board, tmp_path, 1, "configured",
                 install_sh='echo "install.sh ran in $(pwd) FOO=[$FOO]"\n',
                 env_setup="FOO  bar\n\tBAZ\n")
    text, _ = boot_through(board)
    # The environment file is read after the install script ran; BAZ, without a value, is set empty.
    assert_in_order(text, "Running ZAZ install script\n", "install.sh ran in / FOO=[]\n",
                    "APP configured running", "APP env FOO=[bar] BAZ=[] LD_PRELOAD=[]", NORMAL_END)


def test_environment_file_without_install_script_is_not_read(board, tmp_path):
    put_app_slot(board, tmp_path, 1, "plain", env_setup="FOO bar\n")
    text, _ = boot_through(board)
    assert "Running ZAZ install script" not in text
    assert_in_order(text, "APP plain running", "APP env FOO=[] BAZ=[]", NORMAL_END)


def test_diagnostics_program_stands_in_the_application_s_place_for_the_install_script(board, tmp_path):
    archive = app_archive(app=None, diags="diags-program", install_sh=f'head -2 {APP} | tail -1\n')
    put_slot(board, 1, section(tmp_path, archive, type_="diags"))
    text, _ = boot_through(board)
    assert_in_order(text, "install diags image\n", "Running ZAZ install script\n",
                    'echo "APP diags-program running"\n', "APP diags-program running", NORMAL_END)


SERVER = "gdbserver (boardsim stand-in): "


# The launch modes whose outcome does not need a debugger in the other slot.
@pytest.mark.parametrize("entries, seen, end", [
    (("gdbserver=on", "gdb=off"), [SERVER + f":1234 {APP}\n"], RESET_END),
    (("gdbserver=on", "gdbport=80"), [SERVER + f":80 {APP}\n"], RESET_END),
    (("gdbserver=on", "memchk=on"), [SERVER + f":1234 {APP} with LD_PRELOAD=libduma.so.0.0.0\n"], RESET_END),
    (("memchk=on",), ["LD_PRELOAD=[libduma.so.0.0.0]", f"APP args [{APP}] []"], NORMAL_END),
    ((), ["APP slot1 running", "LD_PRELOAD=[]", f"APP args [{APP}] []"], NORMAL_END),
], ids=["server", "server-port-80", "server-memchk", "memchk", "normal"])
def test_launch_modes(board, tmp_path, entries, seen, end):
    board.env(*entries)
    put_app_slot(board, tmp_path, 1)
    with board.boot() as con:
        if "gdbserver=on" in entries:
            skip_port_dialogue(con)
        con.wait()
        text = con.transcript()
    assert_in_order(text, "Booting image '1'\n", *seen, end)
    # The debugger is fetched for the local debugger only, never for the remote debug server.
    assert "Extracting GDB" not in text
    if end == RESET_END:
        assert "APP slot1 running" not in text


@pytest.mark.parametrize("entries", [("gdb=on",), ("gdb=on", "memchk=on")])
def test_debugger_from_the_other_slot(board, tmp_path, entries):
    board.env(*entries)
    put_app_slot(board, tmp_path, 1)
    debugger = debugger_payload()
    put_slot(board, 2, section(tmp_path, debugger))
    text, _ = boot_through(board)
    # The memory checker is not preloaded under the local debugger.
    assert_in_order(text, "Extracting GDB from image slot 2\n", "V2 header found\n",
                    f"Found GDB image 2 of length = {len(debugger)}.\n", "decompressing GDB....\n",
                    "*** Launching under GDB ***\n", f"gdb stand-in: {APP} LD_PRELOAD=[]\n", RESET_END)
    assert "APP slot1 running" not in text


def test_debugger_for_slot_two_comes_from_slot_one_with_an_extended_header(board, tmp_path):
    board.env("gdb=on")
    board.vpd_set(256, 2)
    put_app_slot(board, tmp_path, 2)
    debugger = debugger_payload("slot-one gdb")
    put_slot(board, 1, section(tmp_path, debugger, hdr_len=24))
    text, _ = boot_through(board)
    assert "V2 header found" not in text
    assert_in_order(text, "Booting image '2'\n", "Extracting GDB from image slot 1\n",
                    f"Found GDB image 1 of length = {len(debugger)}.\n", "*** Launching under GDB ***\n",
                    f"slot-one gdb: {APP}", RESET_END)


def cut_short_debugger(tmp_path):
    # Random bytes keep the compressed stream as long as the script, so half the section cuts it.
    script = b'#!/bin/sh\necho "gdb stand-in: $*"\nexit 0\n' + os.urandom(20000)
    debugger = section(tmp_path, gzip.compress(script))
    return debugger[:len(debugger) // 2]


# Without a usable debugger in the other slot, the debugger mode starts the application normally.
@pytest.mark.parametrize("other_slot, seen", [
    ("missing", ["Failed to open GDB image (from slot 2)\n"]),
    ("boot loader first", ["V2 header found\n", "Image has invalid header 0x2475259\n"]),
    ("extended boot loader first", ["Image has invalid header 0x82475259\n"]),
    # The copy stops at the end of the file and gunzip rejects what it got.
    ("cut short", ["V2 header found\n", "decompressing GDB....\n"]),
])
def test_no_usable_debugger_starts_the_application(board, tmp_path, other_slot, seen):
    board.env("gdb=on")
    put_app_slot(board, tmp_path, 1)
    put_slot(board, 2, {
        "missing": lambda: None,
        "boot loader first": lambda: section(tmp_path, b"B" * 300, type_="uboot")
        + section(tmp_path, debugger_payload()),
        "extended boot loader first": lambda: section(tmp_path, b"B" * 300, type_="uboot", hdr_len=20)
        + section(tmp_path, debugger_payload()),
        "cut short": lambda: cut_short_debugger(tmp_path),
    }[other_slot]())
    text, _ = boot_through(board)
    assert_in_order(text, "Extracting GDB from image slot 2\n", *seen,
                    "**** GDB mode selected but GDB not available. Please install GDB image ***\n",
                    "APP slot1 running", "LD_PRELOAD=[]", NORMAL_END)
    assert "Launching under GDB" not in text
    if other_slot.startswith("extended"):
        assert "V2 header found" not in text


def test_shell_comes_before_the_server_with_the_memory_checker(board, tmp_path):
    board.env("shell=on", "gdbserver=on", "memchk=on")
    put_app_slot(board, tmp_path, 1)
    with board.boot() as con:
        skip_port_dialogue(con)
        con.expect_exact("Dropping into shell")
        con.sendline("echo shell-$((6*7))")
        con.expect_exact("shell-42")
        con.sendline("exit")
        con.expect_exact("Dropping out of shell")
        con.wait()
        text = con.transcript()
    assert_in_order(text, "Dropping out of shell\n", SERVER + f":1234 {APP} with LD_PRELOAD=libduma.so.0.0.0\n",
                    "[boardsim] reboot requested", RESET_END)


def test_failed_exec_reports_and_resets(board, tmp_path):
    # The memory checker replaces the program with the application itself; this archive has none.
    board.env("memchk=on")
    put_slot(board, 1, section(tmp_path, app_archive(app=None)))
    text, _ = boot_through(board)
    assert_in_order(text, "Booting image '1'\n", "Failed to start Application OS.\n",
                    "[boardsim] reboot requested", RESET_END)


def test_interrupt_key_at_the_question_goes_on(board, tmp_path):
    put_app_slot(board, tmp_path, 1, "unmarked", distro_id=False)
    with board.boot() as con:
        con.expect_exact(QUESTION)
        wait_until_blocked(con, "read")  # the question's key read, which the interrupt ends
        con.interrupt()
        con.expect_exact("APP unmarked running")
        con.wait()
        text = con.transcript()
    assert "Rescue" not in text
