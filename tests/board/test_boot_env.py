"""The boot loader's environment as the board program reads it at power-on: the rescue menu and the
diagnostics boot before the slots, a key standing inside another entry, an erased partition."""
from boot_support import NORMAL_END, assert_in_order, boot_through, put_app_slot


def test_rescue_menu_comes_first_and_leaving_it_boots_the_slots(board, tmp_path):
    board.env("bootdelay=3", "diagnostics=rescue")
    put_app_slot(board, tmp_path, 1)
    with board.boot() as con:
        before = con.expect_exact("Entering Rescue Mode.")
        con.expect_exact("Option? : ")
        con.send("E")
        con.expect_exact("APP slot1 running")
        con.wait()
        text = con.transcript()
    assert "Booting image" not in before
    assert_in_order(text, "Option? : E\n", "Booting image '1'\n", "APP slot1 running", NORMAL_END)


def test_diagnostics_boot_without_an_image_goes_on_to_the_slots(board, tmp_path):
    # The rescue partition is erased: there is no diagnostics image to boot.
    board.env("diagnostics=diags")
    put_app_slot(board, tmp_path, 1)
    with board.boot() as con:
        con.expect_exact("Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: ")
        con.send("n")
        con.expect_exact("APP slot1 running")
        con.wait()
        text = con.transcript()
    assert "Entering Rescue Mode." not in text
    assert_in_order(text, "Booting diags image...\n", "Image not found... \n", "Booting image '1'\n",
                    "APP slot1 running", NORMAL_END)


def test_key_inside_another_entry_s_value_counts(board, tmp_path):
    board.env("bootargs=console=ttyS0,9600 shell=on root=/dev/mtdblock4", "shell=off")
    put_app_slot(board, tmp_path, 1)
    with board.boot() as con:
        con.expect_exact("Dropping into shell")
        con.sendline("exit")
        con.expect_exact("Dropping out of shell")
        con.expect_exact("APP slot1 running")
        con.wait()


def test_erased_environment_boots_normally(board, tmp_path):
    board.env()  # no entries: the partition is erased
    put_app_slot(board, tmp_path, 1)
    text, status = boot_through(board)
    assert status == 0
    for mode_line in ("Rescue", "Dropping into shell", "GDB", "gdbserver", "install diags"):
        assert mode_line not in text
    assert_in_order(text, "Booting image '1'\n", "APP slot1 running", "LD_PRELOAD=[]", NORMAL_END)
