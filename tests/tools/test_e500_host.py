"""The e500 machine's host side without QEMU: the I2C trace in the desk's log format, the initramfs as cpio
reads it, the device tree patch as dtc and fdtget read it, the boot settings disk, the USB stick as mtools
reads it, and where a --program goes on the board."""
import os
import subprocess
import sys
import tarfile

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "sim"))

from boardsim_lib.common import SetupError  # noqa: E402
from boardsim_lib.e500 import devicetree, i2clog, initramfs, machine, storage  # noqa: E402

# What QEMU 7.2 traces for the board program's read of VPD byte 315 and its store of byte 314.
TRACE = """i2c_event start(addr:0x70)
i2c_send send(addr:0x70) data:0x01
i2c_event finish(addr:0x70)
i2c_event start(addr:0x52)
i2c_send send(addr:0x52) data:0x01
i2c_send send(addr:0x52) data:0x3b
i2c_event finish(addr:0x52)
i2c_event start_async(addr:0x52)
i2c_recv recv(addr:0x52) data:0xd5
i2c_event finish(addr:0x52)
i2c_event start(addr:0x70)
i2c_send send(addr:0x70) data:0x00
i2c_event finish(addr:0x70)
i2c_event start(addr:0x70)
i2c_send send(addr:0x70) data:0x01
i2c_event finish(addr:0x70)
i2c_event start(addr:0x52)
i2c_send send(addr:0x52) data:0x01
i2c_send send(addr:0x52) data:0x3a
i2c_send send(addr:0x52) data:0x02
i2c_event finish(addr:0x52)
"""


def test_the_i2c_trace_reads_as_the_desk_machines_log(tmp_path):
    trace = tmp_path / "trace"
    trace.write_text(TRACE)
    log = tmp_path / "i2c.log"
    log.write_text("earlier\n")
    i2clog.convert(str(trace), str(log))
    assert log.read_text().splitlines() == [
        "earlier",
        "1 slave 0x70", "1 write 0x70 01", "1 slave 0x52", "1 write 0x52 01 3b", "1 read 0x52 d5",
        "1 slave 0x70", "1 write 0x70 00", "1 slave 0x70", "1 write 0x70 01",
        "1 slave 0x52", "1 write 0x52 01 3a 02"]


def test_a_repeated_start_ends_the_transfer_before_it():
    lines = ["i2c_event start(addr:0x52)", "i2c_send send(addr:0x52) data:0x00",
             "i2c_event start_async(addr:0x52)", "i2c_recv recv(addr:0x52) data:0xff",
             "i2c_recv recv(addr:0x52) data:0x01", "i2c_event finish(addr:0x52)"]
    assert i2clog.log_lines(lines) == ["1 slave 0x52", "1 write 0x52 00", "1 read 0x52 ff 01"]


def test_the_initramfs_is_a_newc_archive_cpio_reads(tmp_path):
    entries = [("bin", 0o40755, None), ("bin/busybox", 0o100755, b"\x7fELF" + bytes(range(251))),
               ("bin/sh", 0o120777, b"/bin/busybox"), ("etc/boardsim/rc", 0o100755, b"#!/bin/busybox sh\n")]
    archive = tmp_path / "root.cpio"
    archive.write_bytes(initramfs.cpio(entries))
    listing = subprocess.run(["cpio", "-itv", "--quiet"], stdin=archive.open("rb"), capture_output=True,
                             text=True, check=True).stdout.splitlines()
    assert [line.split()[-1] for line in listing if "->" not in line] == ["bin", "bin/busybox", "etc/boardsim/rc"]
    assert any(line.endswith("bin/sh -> /bin/busybox") for line in listing)
    out = tmp_path / "out"
    out.mkdir()
    subprocess.run(["cpio", "-idm", "--quiet", "--no-absolute-filenames"], cwd=out, stdin=archive.open("rb"),
                   check=True)
    assert (out / "bin" / "busybox").read_bytes() == entries[1][2]
    assert os.stat(out / "etc" / "boardsim" / "rc").st_mode & 0o777 == 0o755


DTS = """/dts-v1/;

/ {
\tcompatible = "fsl,qemu-e500";
\t#size-cells = <0x02>;
\t#address-cells = <0x02>;

\tsoc@fe0000000 {
\t\t#size-cells = <0x01>;
\t\t#address-cells = <0x01>;
\t\tranges = <0x00 0x0f 0xe0000000 0x100000>;

\t\tserial@4500 {
\t\t\treg = <0x4500 0x100>;
\t\t};

\t\tserial@4600 {
\t\t\treg = <0x4600 0x100>;
\t\t};

\t\tgpio@ff000 {
\t\t\tlinux,phandle = <0x8005>;
\t\t\tphandle = <0x8005>;
\t\t\tgpio-controller;
\t\t\t#gpio-cells = <0x02>;
\t\t\treg = <0xff000 0x1000>;
\t\t};

\t\ti2c@3000 {
\t\t\treg = <0x3000 0x14>;
\t\t\tcompatible = "fsl-i2c";
\t\t};
\t};

\taliases {
\t\tserial0 = "/soc@fe0000000/serial@4500";
\t\tserial1 = "/soc@fe0000000/serial@4600";
\t\ti2c = "/soc@fe0000000/i2c@3000";
\t};

\tchosen {
\t\tstdout-path = "/soc@fe0000000/serial@4500";
\t\tbootargs = [00];
\t\tlinux,initrd-start = <0x4000000>;
\t};
};
"""


def fdtget(dtb, node, prop):
    return subprocess.run(["fdtget", "-t", "s", str(dtb), node, prop], capture_output=True, text=True,
                          check=True).stdout.strip()


@pytest.mark.parametrize("early, uart", [("serial1", "/soc@fe0000000/serial@4600"),
                                         ("serial0", "/soc@fe0000000/serial@4500")])
def test_the_device_tree_numbers_the_buses_and_carries_the_command_line(tmp_path, early, uart):
    dtb = tmp_path / "board.dtb"
    source = devicetree.patched(DTS, 'console=ttyS1 rdinit=/init "quoted"', early)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", str(dtb), "-"], input=source.encode(), check=True)
    assert fdtget(dtb, "/aliases", "i2c1") == "/soc@fe0000000/i2c@3000"
    assert fdtget(dtb, "/aliases", "i2c0") == "/i2c-gpio"
    assert fdtget(dtb, "/i2c-gpio", "compatible") == "i2c-gpio"
    assert subprocess.run(["fdtget", "-t", "x", str(dtb), "/i2c-gpio", "sda-gpios"], capture_output=True,
                          text=True, check=True).stdout.split() == ["8005", "1", "0"]
    assert fdtget(dtb, "/chosen", "bootargs") == 'console=ttyS1 rdinit=/init "quoted"'
    assert fdtget(dtb, "/chosen", "stdout-path") == uart


def test_the_settings_disk_is_a_tar_archive_in_whole_sectors(tmp_path):
    program = tmp_path / "try.sh"
    program.write_text("#!/bin/sh\necho hi\n")
    disk = tmp_path / "settings.tar"
    storage.settings_disk(str(disk), {"MODE": "boot", "PARTITIONS": "uboot kernel", "NOTE": "it's"},
                          ["/usr/local/bin/try.sh", "-x"], {"PATH": "/bin", "TERM": "vt100"},
                          {"/usr/local/bin/try.sh": str(program)})
    assert disk.stat().st_size % 512 == 0
    with tarfile.open(disk) as tar:
        conf = tar.extractfile("etc/boardsim/boot.conf").read().decode()
        assert tar.extractfile("etc/boardsim/argv").read() == b"/usr/local/bin/try.sh\0-x\0"
        assert tar.extractfile("etc/boardsim/env").read() == b"PATH=/bin\0TERM=vt100\0"
        member = tar.getmember("usr/local/bin/try.sh")
        assert member.mode == 0o755 and tar.extractfile(member).read() == program.read_bytes()
    # The set-up script sources the settings: a real shell reads the same values back.
    shown = subprocess.run(["sh", "-c", '. "$1"; printf "%s|%s|%s" "$MODE" "$PARTITIONS" "$NOTE"', "sh",
                            "/dev/stdin"], input=conf, capture_output=True, text=True, check=True).stdout
    assert shown == "boot|uboot kernel|it's"


def test_the_usb_stick_holds_the_directorys_files(tmp_path):
    src = tmp_path / "stick"
    (src / "sub").mkdir(parents=True)
    (src / "VELA512_OS.img").write_bytes(os.urandom(70000))
    (src / "sub" / "note.txt").write_text("x\n")
    image = tmp_path / "usb.img"
    storage.make_stick(str(src), str(image))
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    listing = subprocess.run(["mdir", "-b", "-i", str(image), "::/"], capture_output=True, text=True, env=env,
                             check=True).stdout
    assert "VELA512_OS.img" in listing and "sub" in listing
    copied = tmp_path / "back.img"
    subprocess.run(["mcopy", "-i", str(image), "::/VELA512_OS.img", str(copied)], env=env, check=True)
    assert copied.read_bytes() == (src / "VELA512_OS.img").read_bytes()


def test_an_empty_stick_is_a_filesystem_too(tmp_path):
    src = tmp_path / "empty"
    src.mkdir()
    image = tmp_path / "usb.img"
    storage.make_stick(str(src), str(image))
    assert subprocess.run(["fsck.vfat", "-n", str(image)], capture_output=True).returncode == 0


def elf(path, machine_number, big_endian=True):
    head = bytearray(52)
    head[:4] = b"\x7fELF"
    head[5] = 2 if big_endian else 1
    head[18:20] = machine_number.to_bytes(2, "big" if big_endian else "little")
    path.write_bytes(bytes(head))
    path.chmod(0o755)
    return str(path)


def test_programs_are_found_on_the_board_or_copied_from_the_host(tmp_path):
    board = {"bin/sh", "usr/bin/tftp", "bin/busybox", "sbin/reboot"}
    assert machine.board_program("tftp", board) == ("/usr/bin/tftp", None)
    assert machine.board_program("/bin/sh", board) == ("/bin/sh", None)
    ppc = elf(tmp_path / "fenixboot", 20)
    assert machine.board_program(ppc, board) == ("/usr/local/bin/fenixboot", ppc)
    script = tmp_path / "run.sh"
    script.write_text("#!/bin/sh\n")
    script.chmod(0o755)
    assert machine.board_program(str(script), board) == ("/usr/local/bin/run.sh", str(script))
    for bad in ("nosuch", str(tmp_path / "missing"), elf(tmp_path / "x86", 62, big_endian=False)):
        with pytest.raises(SetupError):
            machine.board_program(bad, board)
