"""USB boot stages on the simulated board: waiting for the stick, the boot-software bundle, the replacement
images for the slots, and the stick's own image; with the USB-boot byte (315) at 213 unless said otherwise."""
import pytest

from boot_support import MOUNT_BUSY, NORMAL_END, RESET_END, assert_in_order, boot_through, put_app_slot
from install_support import holds, image, payload, slot_file, stick
from usb_support import (BOOT_BUNDLE, MOUNTING, OS_IMAGE, READY, REPLACE1, REPLACE2, REPLACEMENT_QUESTION,
                         STICK_BOOT, TIMEOUT, USB_BOOT_BYTE, USB_FAILED, app_image, crlf,
                         dots_before, list_by_hand, md5, rejected, timed, usb_on)

from fenixsim import corrupt, make_bundle
from mgmt_support import DHCP_QUESTION, IP_PROMPT, network_commands, skip_port_dialogue


@pytest.fixture
def usb_board(board, tmp_path):
    """A board set to boot USB, with an application in each slot ("APP slot1/slot2 running")."""
    usb_on(board)
    put_app_slot(board, tmp_path, 1, "slot1")
    put_app_slot(board, tmp_path, 2, "slot2")
    return board


def test_a_stick_with_only_its_own_image_boots_that_image_and_lists_it(usb_board, tmp_path):
    os_image = app_image(tmp_path, "stick")
    text, status = boot_through(usb_board, "--usb", stick(tmp_path, {OS_IMAGE: os_image}))
    assert_in_order(text, MOUNTING + READY, "No boot image found on USB.\n", STICK_BOOT, "APP stick running",
                    NORMAL_END)
    assert "Booting image '" not in text.replace(STICK_BOOT, "")
    assert "No valid image found on USB" not in text
    assert usb_board.vpd_get(314) == 3
    assert rejected(usb_board) == [md5(os_image)]


def test_the_next_power_on_with_the_same_stick_asks_and_no_answer_boots_the_slot(usb_board, tmp_path):
    os_image = app_image(tmp_path, "stick")
    usb = stick(tmp_path, {OS_IMAGE: os_image})
    boot_through(usb_board, "--usb", usb)
    with usb_board.boot("--usb", usb) as con:
        asked = timed(con, "USB image is in rejected list.\nWould you still like to load it? (y/n) ")
        answered = timed(con, TIMEOUT, timeout=30)
        con.wait()
    text = con.transcript()
    assert_in_order(text, STICK_BOOT, "Would you still like to load it? (y/n) " + TIMEOUT + USB_FAILED,
                    "Booting image '1'\n", "APP slot1 running")
    assert answered - asked >= 4.5  # asked: when the question was seen, just after its 5 s wait began
    assert usb_board.vpd_get(314) == 1
    assert rejected(usb_board) == [md5(os_image)]


def test_a_listed_stick_image_boots_again_on_y(usb_board, tmp_path):
    os_image = app_image(tmp_path, "stick")
    list_by_hand(usb_board, os_image)
    with usb_board.boot("--usb", stick(tmp_path, {OS_IMAGE: os_image})) as con:
        con.expect_exact(crlf("Would you still like to load it? (y/n) "))
        con.sendline("y")
        con.wait()
    assert_in_order(con.transcript(), "(y/n) y\nContinuing to load USB image...\n", "APP stick running", NORMAL_END)
    assert usb_board.vpd_get(314) == 3


def test_a_stick_image_that_fails_its_crc_is_listed_anyway_and_the_slot_boots(usb_board, tmp_path):
    bad = corrupt(app_image(tmp_path, "stick"))
    text, _ = boot_through(usb_board, "--usb", stick(tmp_path, {OS_IMAGE: bad}))
    # The CRC message goes to standard error without a line end; the console shows both on one line.
    assert_in_order(text, STICK_BOOT, "USB image CRC failed." + USB_FAILED, "Booting image '1'\n",
                    "APP slot1 running")
    assert rejected(usb_board) == [md5(bad)]


def test_a_boot_bundle_is_installed_and_resets_the_board_then_is_left_alone(usb_board, tmp_path):
    kernel = image(tmp_path, payload(70000, 1), "kernel", "3.1.0.7")
    dft = image(tmp_path, payload(3000, 2), "dft", "1.0.0.2")
    usb = stick(tmp_path, {BOOT_BUNDLE: make_bundle(tmp_path, kernel, dft)})
    text, status = boot_through(usb_board, "--usb", usb, "--boots", "2", timeout=120)
    first, second = text.split("[boardsim] power on: boot 2 of 2\n")
    assert_in_order(first, MOUNTING + READY, "Boot image found on USB.\n",
                    "\nExtracting images ... Do *NOT* power cycle the switch.\n", "File processed\n", RESET_END)
    assert "Booting image" not in first
    assert holds(usb_board, "kernel", kernel) and holds(usb_board, "devicetree", dft)
    # Same versions now: nothing is installed, no reboot, and the boot goes on from the slots.
    assert_in_order(second, "Boot image found on USB.\n", "has same version as existing image. Skipping update",
                    "File processed\n", "ERROR: No valid image found\n", "No valid image found on USB\n",
                    "Booting image '1'\n", "APP slot1 running", "[boardsim] boot 2 ended: exit status 0\n")
    assert second.count("Skipping update") == 2
    assert status == 0


def test_both_replacements_are_installed_slot2_first_and_the_board_boots_slot1(usb_board, tmp_path):
    usb_board.vpd_set(256, 2)
    r1, r2 = app_image(tmp_path, "new1", "2.0.0.1"), app_image(tmp_path, "new2", "2.0.0.2")
    usb = stick(tmp_path, {REPLACE1: r1, REPLACE2: r2, OS_IMAGE: app_image(tmp_path, "stick")})
    text, _ = boot_through(usb_board, "--usb", usb)
    assert_in_order(text, "No boot image found on USB.\n",
                    "USB image (file 'VELA512_replace2_OS.img') replacement for image2 found\n",
                    "Image2 updated succeeded\n", "Image2 has been successfully replaced\n",
                    "USB image (file 'VELA512_replace1_OS.img') replacement for image1 found\n",
                    "Image1 updated succeeded\n", "Image1 has been successfully replaced\n",
                    "USB replacement image: board will boot with image1.\n", "Booting image '1'\n",
                    "APP new1 running", NORMAL_END)
    assert STICK_BOOT not in text
    assert slot_file(usb_board, 1) == r1 and slot_file(usb_board, 2) == r2
    assert usb_board.vpd_get(256) == 1 and usb_board.vpd_get(314) == 1
    # Replacements are looked up in the list, never added to it.
    assert rejected(usb_board) is None


def test_a_slot2_replacement_alone_boots_slot2_whatever_the_selected_byte(usb_board, tmp_path):
    r2 = app_image(tmp_path, "new2", "2.0.0.2")
    text, _ = boot_through(usb_board, "--usb", stick(tmp_path, {REPLACE2: r2}))
    assert_in_order(text, "Image2 has been successfully replaced\n",
                    "USB replacement image: board will boot with image2.\n", "Booting image '2'\n",
                    "APP new2 running")
    assert usb_board.vpd_get(256) == 2


def test_a_same_version_replacement_installs_nothing_and_the_sticks_image_boots(usb_board, tmp_path):
    same = slot_file(usb_board, 2)
    usb = stick(tmp_path, {REPLACE2: same, OS_IMAGE: app_image(tmp_path, "stick")})
    text, _ = boot_through(usb_board, "--usb", usb)
    assert_in_order(text, "replacement for image2 found\n",
                    "Image2 has same version as existing image. Skipping update...\n", STICK_BOOT,
                    "APP stick running")
    assert "successfully replaced" not in text and "board will boot with" not in text


# A listed slot 2 replacement that is not confirmed ends the image choice: neither the slot 1 replacement
# nor the stick's own image is looked at, and the board boots its selected slot.
@pytest.mark.parametrize("answer", ["n", None], ids=["declined", "timed-out"])
def test_a_listed_slot2_replacement_not_confirmed_ends_the_usb_stages(usb_board, tmp_path, answer):
    usb_board.vpd_set(256, 2)
    r2 = app_image(tmp_path, "new2", "2.0.0.2")
    list_by_hand(usb_board, r2)
    before = slot_file(usb_board, 1), slot_file(usb_board, 2)
    usb = stick(tmp_path, {REPLACE2: r2, REPLACE1: app_image(tmp_path, "new1", "2.0.0.1"),
                           OS_IMAGE: app_image(tmp_path, "stick")})
    with usb_board.boot("--usb", usb) as con:
        con.expect_exact(crlf(REPLACEMENT_QUESTION))
        if answer:
            con.sendline(answer)
        con.expect_exact(crlf("Booting image '2'\n"), timeout=15)
        con.wait()
    text = con.transcript()
    assert_in_order(text, "replacement for image2 found\n", REPLACEMENT_QUESTION, "Booting image '2'\n",
                    "APP slot2 running")
    assert (TIMEOUT in text) == (answer is None)
    assert "image1 found" not in text and STICK_BOOT not in text and "Extracting images" not in text
    assert (slot_file(usb_board, 1), slot_file(usb_board, 2)) == before


def test_a_listed_replacement_confirmed_with_y_is_installed(usb_board, tmp_path):
    r1 = app_image(tmp_path, "new1", "2.0.0.1")
    list_by_hand(usb_board, r1)
    with usb_board.boot("--usb", stick(tmp_path, {REPLACE1: r1})) as con:
        con.expect_exact(crlf(REPLACEMENT_QUESTION))
        con.sendline("y")
        con.wait()
    assert_in_order(con.transcript(), REPLACEMENT_QUESTION + "y\nContinuing with replacement USB image...\n",
                    "Image1 has been successfully replaced\n", "Booting image '1'\n", "APP new1 running")
    assert slot_file(usb_board, 1) == r1


# The console merges the streams, so these boots run inside the board with `boardsim exec`, standard output
# and standard error captured apart (standard input holds the answer). The stages' lines, the question and
# the fall-back line are operator text on standard output; standard error holds only the extraction's
# message about the stick's own image, which has no line end.
@pytest.mark.parametrize("case, answer, out_runs, err", [
    ("listed-replacement", b"y",
     [MOUNTING + READY + "No boot image found on USB.\n"
      "USB image (file 'VELA512_replace2_OS.img') replacement for image2 found\n" + REPLACEMENT_QUESTION
      + "Continuing with replacement USB image...\n",
      "Image2 has been successfully replaced\nUSB replacement image: board will boot with image2.\n"
      "Booting image '2'\nAPP new2 running\n"], ""),
    ("corrupt-stick-image", b"",
     [MOUNTING + READY + "No boot image found on USB.\n" + STICK_BOOT + USB_FAILED + "Booting image '1'\n"
      "APP slot1 running\n"], "USB image CRC failed."),
])
def test_the_stages_speak_on_standard_output(usb_board, tmp_path, case, answer, out_runs, err):
    if case == "listed-replacement":
        r2 = app_image(tmp_path, "new2", "2.0.0.2")
        list_by_hand(usb_board, r2)
        usb = stick(tmp_path, {REPLACE2: r2})
    else:
        usb = stick(tmp_path, {OS_IMAGE: corrupt(app_image(tmp_path, "stick"))})
    rc, out, stderr = usb_board.exec(usb_board.program("fenixboot"), options=("--usb", usb), input=answer)
    assert rc == 0
    assert stderr.replace(MOUNT_BUSY, "") == err
    assert out.startswith(out_runs[0]), out
    assert_in_order(out, *out_runs)

def test_no_file_on_the_stick_says_so_in_both_stages_and_boots_the_slot(usb_board, tmp_path):
    text, _ = boot_through(usb_board, "--usb", stick(tmp_path, {"other.img": b"x"}))
    assert_in_order(text, MOUNTING + READY, "No boot image found on USB.\nNo valid image found on USB\n",
                    "Booting image '1'\n", "APP slot1 running")


def test_a_stick_that_never_becomes_ready_times_out_after_ten_dots(usb_board, tmp_path):
    usb = stick(tmp_path, {OS_IMAGE: app_image(tmp_path, "stick")})
    with usb_board.boot("--usb", usb, "--usb-never-ready") as con:
        started = timed(con, MOUNTING)
        ended = timed(con, "USB mount timed out\n", timeout=60)
        con.wait()
    text = con.transcript()
    assert MOUNTING + ".........." + "USB mount timed out\n" in text
    assert ended - started >= 9.5  # ten 1-second polls; started: when the line was seen
    assert_in_order(text, "USB mount timed out\n", "Booting image '1'\n", "APP slot1 running")
    assert "No boot image found" not in text and rejected(usb_board) is None


@pytest.mark.needs("desk_only", reason="the test makes the stick ready by hand (/tmp/usb); on e500 --usb-never-ready plugs no stick")
def test_a_stick_that_becomes_ready_during_the_wait_is_used_after_the_dots_so_far(usb_board, tmp_path):
    usb = stick(tmp_path, {OS_IMAGE: app_image(tmp_path, "stick")})
    # Not ready until the test marks it so, after two dots (the hot-plug handling's marker, /tmp/usb).
    with usb_board.boot("--usb", usb, "--usb-never-ready") as con:
        timed(con, MOUNTING + "..")
        rc, _, err = usb_board.exec("touch", "/tmp/usb")
        assert rc == 0, err
        con.wait()
    text = con.transcript()
    assert 2 <= dots_before(text, READY) < 10
    assert_in_order(text, READY, "No boot image found on USB.\n", STICK_BOOT, "APP stick running")


@pytest.mark.parametrize("byte", [212, 214, 255, 0])
def test_a_usb_boot_byte_other_than_213_skips_every_stage(usb_board, tmp_path, byte):
    usb_board.vpd_set(USB_BOOT_BYTE, byte)
    usb = stick(tmp_path, {BOOT_BUNDLE: b"not a bundle", REPLACE1: app_image(tmp_path, "new1", "2.0.0.1"),
                           OS_IMAGE: app_image(tmp_path, "stick")})
    before = slot_file(usb_board, 1)
    text, _ = boot_through(usb_board, "--usb", usb)
    assert "USB" not in text
    assert_in_order(text, "Booting image '1'\n", "APP slot1 running")
    assert rejected(usb_board) is None and slot_file(usb_board, 1) == before


# In the remote debug mode the management port dialogue runs before the slot boot, also when the slot came
# from a replacement, but not before the stick's own image boots. The dialogue holds the boot until it is
# answered, so whatever the console shows before its first question came before it.
def test_remote_debug_dialogue_comes_after_a_replacement(usb_board, tmp_path):
    usb_board.env("gdbserver=on")
    r1 = app_image(tmp_path, "new1", "2.0.0.1")
    with usb_board.boot("--usb", stick(tmp_path, {REPLACE1: r1})) as con:
        skip_port_dialogue(con)
        con.wait()
    assert_in_order(con.transcript(), "Image1 has been successfully replaced\n",
                    "USB replacement image: board will boot with image1.\n" + DHCP_QUESTION + "n\n\n" + IP_PROMPT
                    + "q\nBooting image '1'\n", "gdbserver (boardsim stand-in)")
    assert slot_file(usb_board, 1) == r1 and usb_board.vpd_get(314) == 1
    assert network_commands(usb_board) == []


def test_remote_debug_dialogue_does_not_come_before_the_sticks_image(usb_board, tmp_path):
    usb_board.env("gdbserver=on")
    with usb_board.boot("--usb", stick(tmp_path, {OS_IMAGE: app_image(tmp_path, "stick")})) as con:
        # A question before the stick's image would hold the boot before the debug server.
        assert con.expect_exact([DHCP_QUESTION, "gdbserver (boardsim stand-in)"]) == 1
        con.wait()
    text = con.transcript()
    assert_in_order(text, "No boot image found on USB.\n", STICK_BOOT, "gdbserver (boardsim stand-in)")
    assert DHCP_QUESTION not in text and IP_PROMPT not in text
    assert usb_board.vpd_get(314) == 3


def test_remote_debug_dialogue_comes_after_a_failed_sticks_image_before_the_slot(usb_board, tmp_path):
    usb_board.env("gdbserver=on")
    with usb_board.boot("--usb", stick(tmp_path, {OS_IMAGE: corrupt(app_image(tmp_path, "stick"))})) as con:
        skip_port_dialogue(con)
        con.wait()
    assert_in_order(con.transcript(), STICK_BOOT, USB_FAILED + DHCP_QUESTION + "n\n\n" + IP_PROMPT
                    + "q\nBooting image '1'\n", "gdbserver (boardsim stand-in)")
    assert usb_board.vpd_get(314) == 1
