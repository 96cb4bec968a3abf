"""BOARD/run/i2c.log from QEMU's I2C trace, in the desk machine's format (`BUS OP 0xAA [HH ...]`), so the
same checks read both machines' logs.

QEMU traces each transfer on the board's controller (bus 1) as it reaches a device: a start, the bytes sent
or received, a finish. What the trace cannot show is said in the log's terms:
- `slave` lines are inferred (the kernel's I2C_SLAVE itself is not traced): one before each write transfer,
  and before a read from another address than the transfer before it, which is where the board program
  selects the address (it reads right after the write that set the EEPROM's address pointer).
- A transfer nobody acknowledges reaches no device, so it leaves no line (the desk's `nak` lines).
- Bus 0 (GPIO lines) is not traced; nothing answers there anyway.
"""
import re

BUS = 1
EVENT = re.compile(r"i2c_event (\w+)\(addr:0x([0-9a-f]+)\)")
BYTE = re.compile(r"i2c_(send|recv) \w+\(addr:0x([0-9a-f]+)\) data:0x([0-9a-f]+)")


def transfers(lines):
    """(op, address, bytes) of each transfer in the trace lines; op "write" or "read"."""
    out = []
    current = None  # [op, address, bytes]
    for line in lines:
        m = EVENT.search(line)
        if m:
            event, address = m.group(1), int(m.group(2), 16)
            if event.startswith("start"):
                if current:
                    out.append(tuple(current))
                current = ["write", address, []]
            elif event == "finish" and current:
                out.append(tuple(current))
                current = None
            continue
        m = BYTE.search(line)
        if m and current:
            if m.group(1) == "recv":
                current[0] = "read"
            current[2].append(int(m.group(3), 16))
    if current:
        out.append(tuple(current))
    return out


def log_lines(trace_lines):
    lines = []
    last = None
    for op, address, data in transfers(trace_lines):
        if op == "write" or address != last:
            lines.append("%d slave 0x%02x" % (BUS, address))
            last = address
        lines.append(" ".join(["%d %s 0x%02x" % (BUS, op, address)] + ["%02x" % b for b in data]))
    return lines


def convert(trace, log):
    """Appends the transfers of the trace file to the log."""
    try:
        with open(trace, errors="replace") as f:
            text = f.read()
    except OSError:
        return
    lines = log_lines(text.splitlines())
    if lines:
        with open(log, "a") as f:
            f.write("\n".join(lines) + "\n")
