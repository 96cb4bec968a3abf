"""The simulator's record of what the board ran (BOARD/run/commands.log): one line per command line given to
/bin/sh and per start of tftp, escaped so that every start stays on one line, emptied when `boot` starts."""
from fenixsim import board_script

# Command lines as a program hands them to /bin/sh -c, with what makes a record hard to read back.
LINES = [
    "ifconfig eth0 10.200.0.9\n",
    'echo "quoted" \\ back\tslash',
    "echo two\necho lines",
    "echo caf\u00e9 $(echo x); echo ';'",
]
TFTP_ARGS = ["-g", "-r", "a b \"c\" $(reboot); d\\e", "-l", "/tmp/image", "10.200.0.1"]


def program(tmp_path, lines):
    body = "".join("/bin/sh -c '%s' >/dev/null\n" % l.replace("'", "'\\''") for l in lines)
    body += "/usr/bin/tftp %s 2>/dev/null\n" % " ".join("'%s'" % a.replace("'", "'\\''") for a in TFTP_ARGS)
    # A shell started for a script, and busybox sh's own applets, are not command lines of the board's.
    body += "/bin/sh -s </dev/null\nsh -c true\n"
    return board_script(tmp_path, body)


def test_each_start_is_one_line_read_back_as_it_was_given(board, tmp_path):
    with board.boot("--program", program(tmp_path, LINES)) as con:
        assert con.wait() == 0
    assert board.commands() == [["sh", "-c", l] for l in LINES] + [["exec", "tftp"] + TFTP_ARGS]
    raw = board.log("commands")
    assert len(raw) == len(LINES) + 1
    assert raw[0] == 'sh -c "ifconfig eth0 10.200.0.9\\n"'
    assert raw[-1] == 'exec tftp "-g" "-r" "a b \\"c\\" $(reboot); d\\\\e" "-l" "/tmp/image" "10.200.0.1"'


def test_a_boot_empties_the_record_and_its_reboots_add_to_it(board, tmp_path):
    # boardsim exec runs in the board too and is recorded; only `boot` empties the record.
    board.exec("/bin/sh", "-c", "echo before")
    assert board.commands() == [["sh", "-c", "echo before"]]
    prog = board_script(tmp_path, "/bin/sh -c 'echo boot'\nreboot\n")
    with board.boot("--program", prog, "--boots", "2") as con:
        assert con.wait() == 3
    # busybox sh runs its own reboot applet for the bare name: only the /bin/sh lines are there.
    assert board.commands() == [["sh", "-c", "echo boot"]] * 2
