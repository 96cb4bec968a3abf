"""The installed versions list (menu key V): erased partitions, missing and short slot files, and what the
installer left in each partition and slot."""
import pytest

from install_support import MENU_HEAD, MENU_PROMPT, app_archive, image, payload, probe

LIST = ("Installed images versions: \n"
        "\tBoot image  : {}\n\tRFS image   : {}\n\tKernel image: {}\n\tDFT image   : {}\n"
        "\tOS image 1  : {}\n\tOS image 2  : {}\n")


def shown_versions(board):
    """V in the rescue menu; the list up to the menu that follows it."""
    board.env("diagnostics=rescue")
    with board.boot() as con:
        con.expect_exact(MENU_PROMPT)
        con.send("V")
        text = con.expect_exact(MENU_PROMPT).replace("\r\n", "\n")
    return text.split("V\n", 1)[1].split(MENU_HEAD, 1)[0]


def test_fresh_board_shows_erased_flash_and_no_slots(board):
    assert shown_versions(board) == LIST.format(*["255.255.255.255"] * 4, "0.0.0.0", "0.0.0.0")


def test_slot_file_shorter_than_a_header_reads_as_zeros_after_its_end(board):
    board.put_user("images/image2", bytes(12) + b"\x07\x08")
    # A new file that a power cut left beside a slot is no slot.
    board.put_user("images/image1.new", bytes(12) + b"\x09\x09\x09\x09")
    assert shown_versions(board).endswith("\tOS image 1  : 0.0.0.0\n\tOS image 2  : 7.8.0.0\n")


def test_installed_sections_show_their_versions(board, tmp_path):
    flash_bundle = (image(tmp_path, payload(5000, 1), "uboot", "1.1.0.1", boot_header=True) +
                    image(tmp_path, payload(5000, 2), "rfs", "2.2.0.2") +
                    image(tmp_path, payload(5000, 3), "kernel", "3.3.0.3", hdr_len=64) +
                    image(tmp_path, payload(5000, 4), "dft", "4.4.0.4") +
                    image(tmp_path, payload(5000, 7), "diags", "7.7.0.7") +
                    image(tmp_path, app_archive("one"), "app", "5.5.0.5"))
    for bundle, slot in ((flash_bundle, 1), (image(tmp_path, app_archive("two"), "app", "6.6.0.255"), 2)):
        status, out, err = probe(board, bundle, slot=slot)
        assert status == 0 and out.endswith("result 1\n"), out + err
    # The boot loader partition holds only the payload: its version comes from the header copy at byte 240.
    assert board.flash("uboot")[12:16] != bytes([1, 1, 0, 1])
    assert shown_versions(board) == LIST.format("1.1.0.1", "2.2.0.2", "3.3.0.3", "4.4.0.4", "5.5.0.5",
                                                "6.6.0.255")


@pytest.mark.needs("faults")
def test_flash_that_cannot_be_used_shows_zeros_and_the_slots_still_show(board, tmp_path):
    board.put_user("images/image1", image(tmp_path, app_archive("one"), "app", "8.1.0.1"))
    board.put_user("images/image2", image(tmp_path, app_archive("two"), "app", "8.2.0.2"))
    status, out, err = board.exec(board.program("install-probe"), "versions", options=["--fault", "kernel:size0"])
    assert status == 0, err
    assert out == "NO FLASH !\n" + LIST.format(*["0.0.0.0"] * 4, "8.1.0.1", "8.2.0.2")
