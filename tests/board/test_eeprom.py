"""VPD EEPROM access on the emulated I2C buses: the board program's VPD module, run by eeprom-probe inside
the board, checked against the EEPROM image and the I2C log."""
import pytest


EIO, EBADF, EINVAL = 5, 9, 22

# The bus switch connects channel 0 before every access and disconnects it afterwards.
CONNECT = ["1 slave 0x70", "1 write 0x70 01"]
DISCONNECT = ["1 slave 0x70", "1 write 0x70 00"]


def eeprom_probe(board, *steps, faults=()):
    """Runs eeprom-probe with steps inside the board, on a fresh I2C log; its standard output as lines."""
    open(board.file("run", "i2c.log"), "w").close()
    options = [arg for spec in faults for arg in ("--fault", spec)]
    rc, out, err = board.exec(board.program("eeprom-probe"), *steps, options=options)
    assert rc == 0, err
    return out.splitlines()


# (byte 315 on the board, what api_get_usbboot returns)
@pytest.mark.parametrize("stored", [0xD5, 0xD4, 0xFF])
def test_reading_the_usb_boot_byte(board, stored):
    board.vpd_set(315, stored)
    assert eeprom_probe(board, "init", "get_usbboot") == ["init 0", f"get_usbboot {stored}"]
    assert board.log("i2c") == CONNECT + ["1 slave 0x52", "1 write 0x52 01 3b", f"1 read 0x52 {stored:02x}"] + \
        DISCONNECT


def test_a_never_written_selected_image_reads_255(board):
    assert eeprom_probe(board, "init", "get_image") == ["init 0", "get_image 255"]
    assert board.log("i2c") == CONNECT + ["1 slave 0x52", "1 write 0x52 01 00", "1 read 0x52 ff"] + DISCONNECT


# (probe step, offset, value given; only its low 8 bits are stored)
@pytest.mark.parametrize("step,offset,value", [("set_image", 256, 2), ("set_booted", 314, 4), ("set_image", 256, 0x102)])
def test_storing_a_byte(board, step, offset, value):
    out = eeprom_probe(board, "init", f"{step}:{value}")
    name, result, ms = out[1].split()
    assert (out[0], name, result) == ("init 0", step, "3")
    assert int(ms) >= 100, "the EEPROM gets 100 ms for its write cycle"
    stored = value & 0xFF
    assert board.vpd_get(offset) == stored
    assert board.log("i2c") == CONNECT + ["1 slave 0x52", f"1 write 0x52 {offset >> 8:02x} {offset & 0xFF:02x} "
                                         f"{stored:02x}"] + DISCONNECT


def test_every_getter_reads_the_device_again(board):
    board.vpd_set(256, 1)
    out = eeprom_probe(board, "init", "get_image", "set_image:2", "get_image", "read:256:2")
    assert [out[1], out[3], out[4]] == ["get_image 1", "get_image 2", "read 1 02ff"]
    reads = [line for line in board.log("i2c") if " read " in line]
    assert reads == ["1 read 0x52 01", "1 read 0x52 02", "1 read 0x52 02 ff"]


# A bus device that cannot be opened: the buses as left by init, then every access fails without traffic.
@pytest.mark.needs("faults")
@pytest.mark.parametrize("missing,files", [("i2c-0", "files -1 0"), ("i2c-1", "files open -1")])
def test_missing_bus_device(board, missing, files):
    for offset, value in ((256, 2), (314, 1), (315, 0xD5)):
        board.vpd_set(offset, value)
    out = eeprom_probe(board, "init", "files", "devices", "get_image", "get_usbboot", "set_image:1",
                             "set_booted:3", "close", "files", faults=[f"absent:{missing}"])
    select_read = f"I2C error when setting bus 1, device 0xa4: {EBADF}"
    select_write = f"I2C error when setting bus 1: {EBADF}"
    assert out[:3] == [f"ERROR: driver /dev/{missing} couldn't be opened", "init -1", files]
    # bus 1 was never opened after a failure on bus 0; when bus 1 failed, bus 0 is open but carries nothing
    assert out[3] == ("devices" if missing == "i2c-0" else "devices i2c-0")
    assert out[4:8] == [select_read, "get_image 0", select_read, "get_usbboot 0"]
    assert out[8] == select_write and out[9].startswith("set_image -1 ")
    assert out[10] == select_write and out[11].startswith("set_booted -1 ")
    assert out[12:] == ["close 0", "files 0 0"]
    assert board.log("i2c") == []
    assert [board.vpd_get(o) for o in (256, 314, 315)] == [2, 1, 0xD5]


@pytest.mark.needs("desk_only", reason="the error number of a transfer nobody acknowledges: the desk "
                                      "emulator's EIO (5), the e500 I2C driver's ETIMEDOUT (110)")
def test_an_eeprom_that_does_not_answer(board):
    out = eeprom_probe(board, "init", "get_image", "set_image:2", faults=["eeprom:silent"])
    assert out[:3] == ["init 0", f"I2C error - device 0xa4 writing bus 1 offset 256: {EIO}", "get_image 0"]
    assert out[3] == f"I2C error when writing bus 1 offset 256: {EIO}"
    name, result, ms = out[4].split()
    assert (name, result) == ("set_image", "-1") and int(ms) >= 100
    # the switch is disconnected again after each failed access
    assert board.log("i2c") == (CONNECT + ["1 slave 0x52", "1 nak 0x52 01 00"] + DISCONNECT +
                               CONNECT + ["1 slave 0x52", "1 nak 0x52 01 00 02"] + DISCONNECT)
    assert board.vpd_get(256) == 0xFF


def test_after_close_no_bus_is_used(board):
    out = eeprom_probe(board, "init", "devices", "close", "files", "devices", "get_image")
    assert out[:5] == ["init 0", "devices i2c-0 i2c-1", "close 0", "files 0 0", "devices"]
    assert out[5:] == [f"I2C error when setting bus 1, device 0xa4: {EBADF}", "get_image 0"]
    assert board.log("i2c") == []


def test_a_read_that_does_not_deliver_every_byte_fails(board):
    # one read transfer carries at most 8192 bytes; a negative count never reaches the bus
    out = eeprom_probe(board, "init", "read:0:8193", "read:0:-1")
    assert out[1] == "I2C error - device 0xa4 @ 0, 8193 bytes : 0"
    assert out[2].startswith("read 0 ")
    assert out[3:] == [f"I2C error - device 0xa4 @ 0, -1 bytes : {EINVAL}", "read 0 "]
    log = board.log("i2c")
    assert log[:4] == CONNECT + ["1 slave 0x52", "1 write 0x52 00 00"]
    assert log[4].startswith("1 read 0x52 ") and len(log[4].split()) == 3 + 8192
    assert log[5:] == DISCONNECT + CONNECT + ["1 slave 0x52", "1 write 0x52 00 00"] + DISCONNECT
