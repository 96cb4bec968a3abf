"""The bundle installer inside the board (install-probe on the board's devices): where each type goes, the
limits, a corrupt or unknown section in the middle of a bundle, a failing flash write, the slot answer and
the direct boot of a downloaded application."""
import os

import pytest

from boot_support import assert_in_order
from install_support import (ERASED, EXTRACTING, NOTHING_FOUND, SLOT_QUESTION, UNKNOWN_TYPE, app_archive,
                             computed_crc, corrupt, erased, flash_ops, holds, image, payload, probe, slot_file,
                             without_progress)

KERNEL_LIMIT = 0x800000
UBOOT_LIMIT = 0x80000


@pytest.mark.parametrize("type_,part,announcement,after", [
    ("kernel", "kernel", "Installing Kernel: ", ""),
    ("rfs", "rfs", "Installing Root Filesystem: ", ""),
    ("dft", "devicetree", "Installing Device Tree: ", ""),
    ("diags", "rescue", "Installing Diagnostics: ", "done\n"),
])
def test_flash_section_goes_whole_to_offset_0_of_its_partition(board, tmp_path, type_, part, announcement,
                                                                after):
    section = image(tmp_path, payload(150000, 3), type_, "1.2.3.4", hdr_len=48)
    status, out, err = probe(board, section)
    assert status == 0, err
    assert without_progress(out) == EXTRACTING + announcement + "\n" + after + "File processed\nresult 1\n"
    assert "\b\b\b\b100%\n" in out
    assert holds(board, part, section)


def test_boot_loader_partition_receives_the_payload_without_its_header(board, tmp_path):
    body = payload(300000, 5)
    section = image(tmp_path, body, "uboot", "2.0.0.7", boot_header=True)
    status, out, err = probe(board, section)
    assert status == 0, err
    assert without_progress(out) == EXTRACTING + "Installing Boot Loader: \nFile processed\nresult 1\n"
    assert holds(board, "uboot", section[16:])
    # The header copy the boot loader carries at its byte 240 is what the version reader finds later.
    assert board.flash("uboot")[244:256] == section[4:16]


@pytest.mark.parametrize("type_,part,length,boot_header,message", [
    ("uboot", "uboot", UBOOT_LIMIT, True, None),
    ("uboot", "uboot", UBOOT_LIMIT + 1, True,
     "Installing Boot Loader: UBOOT image is too big for flash (524289 > 524288)\n"),
    ("kernel", "kernel", KERNEL_LIMIT - 16, False, None),
    ("kernel", "kernel", KERNEL_LIMIT - 15, False,
     "Installing Kernel: KERNEL image is too big for flash (8388609 > 8388608)\n"),
], ids=["uboot-len-at-limit", "uboot-len-over", "kernel-size-at-limit", "kernel-size-over"])
def test_limits_at_the_boundary(board, tmp_path, type_, part, length, boot_header, message):
    section = image(tmp_path, payload(length, 9), type_, "1.0.0.1", boot_header=boot_header)
    status, out, err = probe(board, section)
    assert status == 0, err
    if message is None:
        assert out.endswith("\b\b\b\b100%\nFile processed\nresult 1\n")
        assert holds(board, part, section[16:] if type_ == "uboot" else section)
    else:
        assert out == EXTRACTING + message + "result 0\n"
        assert erased(board, part)


def test_bad_crc_in_the_third_section_stops_after_two_written(board, tmp_path):
    kernel = image(tmp_path, payload(70000, 1), "kernel", "1.1.1.1")
    dft = image(tmp_path, payload(4000, 2), "dft", "1.1.1.2")
    rfs = corrupt(image(tmp_path, payload(90000, 3), "rfs", "1.1.1.3"), 5000)
    diags = image(tmp_path, payload(5000, 4), "diags", "1.1.1.4")
    status, out, err = probe(board, kernel + dft + rfs + diags)
    assert status == 0, err
    assert without_progress(out) == (EXTRACTING + "Installing Kernel: \nInstalling Device Tree: \n"
                                     "Installing Root Filesystem: Bad crc for RFS: 0x%08x, voiding download\n"
                                     "result 0\n" % computed_crc(rfs))
    assert holds(board, "kernel", kernel) and holds(board, "devicetree", dft)
    assert erased(board, "rfs") and erased(board, "rescue")
    assert not any(op[0] in ("rfs", "rescue") for op in flash_ops(board))


def test_section_of_no_known_type_is_passed_over_silently(board, tmp_path):
    dft = image(tmp_path, payload(3000, 6), "dft", "3.0.0.1")
    unknown = image(tmp_path, payload(20000, 7), UNKNOWN_TYPE, "9.9.9.9")
    kernel = image(tmp_path, payload(3000, 8), "kernel", "3.0.0.2")
    status, out, err = probe(board, dft + unknown + kernel)
    assert status == 0, err
    assert without_progress(out) == (EXTRACTING + "Installing Device Tree: \nInstalling Kernel: \n"
                                     "File processed\nresult 1\n")
    assert holds(board, "devicetree", dft) and holds(board, "kernel", kernel)


@pytest.mark.needs("faults")
def test_failed_flash_write_reports_and_stops(board, tmp_path):
    dft = image(tmp_path, payload(3000, 6), "dft", "3.0.0.1")
    kernel = image(tmp_path, payload(200000, 8), "kernel", "3.0.0.2")
    app = image(tmp_path, app_archive("never"), "app", "3.0.0.3")
    # The third 1 KiB piece of the kernel's first block fails.
    status, out, err = probe(board, dft + kernel + app, answer=b"1\n", faults=["kernel:write:3"])
    assert status == 0, err
    assert_in_order(out, "Installing Device Tree: ", "100%\n", "Installing Kernel:      ",
                    "Flash Write mtd write failed.\n\nkernel image update failed\nresult 0\n")
    assert "Installing Application" not in out
    assert holds(board, "devicetree", dft)
    assert slot_file(board, 1) is None


def test_slot_answer_holds_for_the_rest_of_the_bundle(board, tmp_path):
    first = image(tmp_path, app_archive("first"), "app", "4.0.0.1")
    second = image(tmp_path, app_archive("second"), "app", "4.0.0.2", hdr_len=64)
    status, out, err = probe(board, first + second, answer=b"1\n2\n")
    assert status == 0, err
    assert out.count(SLOT_QUESTION) == 1
    assert_in_order(out, "Installing Application: " + SLOT_QUESTION + "Installing image as image1:     ",
                    "\b\b\b\b100%\n", "\nImage1 updated succeeded\n",
                    "Installing Application: Installing image as image1:     ", "\nImage1 updated succeeded\n",
                    "File processed\nresult 1\n")
    assert slot_file(board, 1) == second
    assert slot_file(board, 2) is None
    assert board.vpd_get(256) == 1


def test_slot_file_that_cannot_be_created_reports_the_error_and_stops(board, tmp_path):
    os.rmdir(os.path.join(board.user, "images"))  # a fresh board has the directory: this one a file there
    board.put_user("images", b"a file where the slot directory belongs")
    app = image(tmp_path, app_archive("blocked"), "app", "4.2.0.0")
    kernel = image(tmp_path, payload(3000, 4), "kernel", "4.2.0.1")
    status, out, err = probe(board, app + kernel, slot=1)
    assert status == 0, err
    ENOTDIR = 20
    assert out == (EXTRACTING + "Installing Application: Installing image as image1: "
                   "Image1 update failed (err %d)\nresult 0\n" % ENOTDIR)
    assert erased(board, "kernel")
    assert board.vpd_get(256) == ERASED


def test_given_slot_creates_the_images_directory(board, tmp_path):
    app = image(tmp_path, app_archive("given"), "app", "4.1.0.0")
    # A user filesystem that never saw the wipe (which makes the directory, as `boardsim new` does) lacks it.
    os.rmdir(tmp_path / "board" / "user" / "images")
    status, out, err = probe(board, app, slot=2)
    assert status == 0, err
    assert SLOT_QUESTION not in out
    assert slot_file(board, 2) == app
    assert board.vpd_get(256) == 2


def test_slot_write_replaces_the_slot_file_and_removes_a_stale_new_file(board, tmp_path):
    # What a power cut during an earlier slot write leaves: the old image in the slot, part of a new file.
    old = image(tmp_path, app_archive("old"), "app", "4.3.0.0")
    board.put_user("images/image1", old)
    board.put_user("images/image1.new", b"\xff" * 5000)
    app = image(tmp_path, app_archive("replacing"), "app", "4.3.0.1")
    status, out, err = probe(board, app, same=1, slot=1)
    assert status == 0, err
    assert out.endswith("\nImage1 updated succeeded\nFile processed\nresult 1\n")
    assert slot_file(board, 1) == app
    assert sorted(os.listdir(os.path.join(board.user, "images"))) == ["image1"]
    assert board.vpd_get(256) == 1


def test_empty_answer_boots_the_payload_in_normal_mode(board, tmp_path):
    archive = app_archive("downloaded", diags="diagnostics")
    app = image(tmp_path, archive, "app", "5.0.0.1")
    kernel_after = image(tmp_path, payload(3000, 1), "kernel", "5.0.0.2")
    status, out, err = probe(board, app + kernel_after, answer=b"\n")
    assert_in_order(out, "Installing Application: " + SLOT_QUESTION + "Booting downloaded image\n",
                    "Image ready to boot...\n", "APP downloaded running")
    assert "result" not in out and "diagnostics running" not in out
    assert "Installing Kernel" not in out and erased(board, "kernel")
    assert slot_file(board, 1) is None and slot_file(board, 2) is None


def test_end_of_input_at_the_slot_question_boots_too(board, tmp_path):
    app = image(tmp_path, app_archive("eof"), "app", "5.0.0.3")
    status, out, err = probe(board, app, answer=b"")
    assert_in_order(out, SLOT_QUESTION + "Booting downloaded image\n", "APP eof running")


def test_same_version_skips_every_installed_section(board, tmp_path):
    uboot = image(tmp_path, payload(20000, 1), "uboot", "6.0.0.1", boot_header=True)
    kernel = image(tmp_path, payload(20000, 2), "kernel", "6.0.0.2", hdr_len=40)
    app = image(tmp_path, app_archive("same"), "app", "6.0.0.3")
    status, out, err = probe(board, uboot + kernel + app, same=1, slot=2)
    assert status == 0, err
    assert out.endswith("\nImage2 updated succeeded\nFile processed\nresult 1\n")

    # A rebuilt boot loader whose header copy still says 6.0.0.1 counts as the same; the newer kernel does not.
    rebuilt = image(tmp_path, payload(20000, 77), "uboot", "6.0.0.1", boot_header=True)
    newer_kernel = image(tmp_path, payload(20000, 2), "kernel", "6.0.0.9", hdr_len=40)
    status, out, err = probe(board, rebuilt + newer_kernel + app, same=1, slot=2)
    assert status == 0, err
    skip = "Image has same version as existing image. Skipping update...\n"
    assert without_progress(out) == (
        EXTRACTING + "Installing Boot Loader: " + skip + "Installing Kernel: \n"
        "Installing Application: Installing image as image2: "
        "Image2 has same version as existing image. Skipping update...\n"
        "File processed\nresult 1\n")
    assert holds(board, "uboot", uboot[16:]) and holds(board, "kernel", newer_kernel)

    status, out, err = probe(board, rebuilt + newer_kernel + app, same=1, slot=2)
    assert out.endswith(NOTHING_FOUND + "result 0\n")
    assert not any(op[1] in ("write", "erase") for op in flash_ops(board))
