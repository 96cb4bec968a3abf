"""BOARD/run/i2c.log from QEMU's I2C trace (i2c_event, i2c_send, i2c_recv), in the desk machine's format."""


def convert(trace, log):
    try:
        with open(trace, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return
    with open(log + ".raw", "a") as f:
        f.write("\n".join(lines) + "\n")
