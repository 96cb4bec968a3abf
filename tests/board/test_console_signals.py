"""The quit key (Ctrl-\\, byte 28) and the stop key (Ctrl-Z, byte 26) on the simulated console: at every kind
of prompt the board program ignores them and handles the next key as usual, and what it starts (a shell
command, the application) gets them back at their defaults."""
import re
import signal

import pytest

from boot_support import NORMAL_END, app_archive, assert_in_order, put_app_slot
from install_support import CHOOSER_PROMPT, MENU_HEAD, MENU_PROMPT, SLOT_QUESTION, image, stick

QUIT_KEY = "\x1c"
STOP_KEY = "\x1a"
COMPAT_QUESTION = "Would you like to enter recovery mode to download a new image? y/N: "
QUIT_AND_STOP = [signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU]
ALL_FOUR = sum(1 << (s - 1) for s in QUIT_AND_STOP)


def ignored_by_program(board):
    """The SigIgn mask of the running board program, read from /proc inside the board."""
    status, out, err = board.sh('for p in /proc/[0-9]*; do [ "$(cat $p/comm 2>/dev/null)" = fenixboot ] && '
                                'grep SigIgn $p/status; done; true')
    assert status == 0, err
    masks = [int(line.split()[1], 16) for line in out.splitlines()]
    assert len(masks) == 1, out
    return masks[0]


def show_ignored(text):
    """A shell line that prints text and the SigIgn mask a command of that shell inherits. (The board's sh
    ignores SIGQUIT for itself, as bash does, and gives its commands what it inherited.)"""
    return f'echo "{text} $(grep SigIgn /proc/self/status)"'


def ignored_in(text, label):
    """The SigIgn mask that the line `label SigIgn: MASK` of the transcript shows."""
    for line in text.splitlines():
        if line.startswith(label + " SigIgn:"):
            return int(line.split()[-1], 16)
    raise AssertionError(f"no {label!r} line in:\n{text}")


def rescue_board(board, tmp_path, usb_files):
    """The environment asks for the rescue menu; slot 1 holds a good application; a stick with usb_files."""
    board.env("diagnostics=rescue")
    put_app_slot(board, tmp_path, 1, "slot1")
    return ["--usb", stick(tmp_path, usb_files)]


def to_menu(con):
    con.expect_exact(MENU_PROMPT)


def to_chooser(con):
    to_menu(con)
    con.send("U")
    con.expect_exact(CHOOSER_PROMPT)


def to_slot_question(con):
    to_chooser(con)
    con.sendline("1")
    con.expect_exact(SLOT_QUESTION)


# At each prompt: how to get there, the next key, the text its handling starts with, and what may come
# before that text. The slot question reads a line in the terminal's own line mode: there the terminal
# itself may echo the two keys as ^\ and ^Z (each key also flushes what the terminal has not yet sent), and
# the program still prints nothing.
RAW = ""
LINE_MODE = r"(\^\\|\^Z)*"
PROMPTS = [
    pytest.param(to_menu, "z", 'z\r\nunknown option "Z". Please try again\r\n\r\n' + MENU_PROMPT, RAW,
                 id="rescue-menu"),
    pytest.param(to_chooser, "q\r", "q\r\n" + MENU_HEAD, RAW, id="usb-chooser-line-editor"),
    pytest.param(to_slot_question, "2\r", "2\r\nInstalling image as image2: ", LINE_MODE,
                 id="installer-slot-answer"),
]


@pytest.mark.parametrize("reach,key,handled,before", PROMPTS)
def test_quit_and_stop_keys_at_a_prompt_print_nothing_and_the_next_key_counts(board, tmp_path, reach, key,
                                                                             handled, before):
    usb = rescue_board(board, tmp_path, {"app.img": image(tmp_path, app_archive("usb app"), "app", "2.0.0.1")})
    with board.boot(*usb) as con:
        reach(con)
        # Reading the mask takes a moment: the program is waiting for its key by then.
        assert ignored_by_program(board) & ALL_FOUR == ALL_FOUR
        con.send(QUIT_KEY)
        con.send(STOP_KEY)
        con.send(key)
        seen = con.expect_exact(handled)
        assert re.fullmatch(before, seen), repr(seen)
        assert ignored_by_program(board) & ALL_FOUR == ALL_FOUR
    assert "killed by signal" not in con.transcript()


def test_compatibility_question_ignores_them_and_what_is_started_gets_them_back(board, tmp_path):
    # The stand-in application echoes "APP <text> running": this text closes that echo and adds a line.
    put_app_slot(board, tmp_path, 1, f'unmarked" ; {show_ignored("application")} ; echo "',
                 distro_id=False, install_sh=show_ignored("install.sh") + "\n")
    with board.boot() as con:
        con.expect_exact(COMPAT_QUESTION)
        assert ignored_by_program(board) & ALL_FOUR == ALL_FOUR
        con.send(QUIT_KEY)
        con.send(STOP_KEY)
        con.send("n")
        assert con.expect_exact("Running ZAZ install script") == ""
        con.wait()
        text = con.transcript()
    assert_in_order(text, COMPAT_QUESTION + "Running ZAZ install script\n", "install.sh SigIgn:",
                    "application SigIgn:", NORMAL_END)
    # The application replaced the program: all four at their defaults.
    assert ignored_in(text, "application") & ALL_FOUR == 0
    # The install script is a command run through the shell. The board's sh ignores SIGQUIT for itself and,
    # when it runs a command line's last command in its own place, hands that on; the stop signals come
    # through as the program's runner set them.
    assert ignored_in(text, "install.sh") & (ALL_FOUR & ~(1 << (signal.SIGQUIT - 1))) == 0
