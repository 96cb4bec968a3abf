"""The e500 board's device tree: the one QEMU's ppce500 writes for itself (dumped once per kernel, initramfs
and QEMU, kept in build-e500/boot/), with the board's I2C buses numbered as the switch numbers them and the
kernel's command line of each boot.

- The mpc I2C controller (the EEPROM's) becomes bus 1 through the alias i2c1.
- Bus 0 is an i2c-gpio bus on two of the qoriq GPIO lines with nothing on it. Its lines are not open-drain
  in the GPIO flags (QEMU's GPIO lines would read 0 and the probe would stall the boot for 18 s); the bus's
  own properties say open-drain and that the clock is only driven.
- With dtb=FILE, QEMU takes FILE's /chosen as it is: the command line goes in here, not through -append.
"""
import hashlib
import os
import re
import subprocess

from . import build
from ..common import SetupError

GPIO_LINES = (1, 2)  # SDA, SCL (line 0 is the board's power-off line in QEMU's tree)


def _run(argv, what, **kw):
    if "input" not in kw:
        kw["stdin"] = subprocess.DEVNULL
    done = subprocess.run(argv, capture_output=True, **kw)
    if done.returncode != 0:
        err = done.stderr.decode(errors="replace") if isinstance(done.stderr, bytes) else done.stderr
        raise SetupError("%s failed (%s): %s" % (what, " ".join(argv), err.strip()))
    return done.stdout


def dumped(machine_args, kernel, initrd):
    """QEMU's own tree as source text, for this machine (its -M options given as machine_args: memory,
    processor, serial ports), kernel and initramfs."""
    boot = os.path.join(build.e500_dir(), "boot")
    os.makedirs(boot, exist_ok=True)
    qemu_version = _run([build.QEMU, "--version"], "asking QEMU its version", text=True).splitlines()[0]
    key = hashlib.sha256(repr((machine_args, qemu_version, [(p, os.stat(p).st_size, os.stat(p).st_mtime_ns)
                                                            for p in (kernel, initrd)])).encode()).hexdigest()
    path = os.path.join(boot, "qemu-%s.dts" % key[:16])
    if os.path.exists(path):
        with open(path) as f:
            return f.read()
    tmp = "%s.%d" % (path, os.getpid())
    _run([build.QEMU, "-M", "ppce500,dumpdtb=" + tmp + ".dtb"] + machine_args +
         ["-kernel", kernel, "-initrd", initrd, "-append", ""], "dumping QEMU's device tree")
    text = _run(["dtc", "-q", "-I", "dtb", "-O", "dts", tmp + ".dtb"], "decompiling QEMU's device tree",
                text=True)
    os.unlink(tmp + ".dtb")
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)
    return text


def _node_path(text, pattern):
    """The full path of the first node whose name matches pattern (a regular expression), from the
    indentation of the decompiled source."""
    stack = []
    for line in text.splitlines():
        m = re.match(r"^(\t*)([^\s{}]+) \{$", line)
        if m:
            depth = len(m.group(1))
            del stack[depth:]
            stack.append(m.group(2))
            if re.fullmatch(pattern, m.group(2)):
                return "/" + "/".join(stack[1:])
    raise SetupError("QEMU's device tree has no node %s: a QEMU this simulator does not know" % pattern)


def patched(text, bootargs, early_console="serial1"):
    """The board's tree as source text; early_console the alias of the UART the kernel's first messages go
    to (before its console= takes over)."""
    i2c = _node_path(text, r"i2c@[0-9a-f]+")
    gpio_match = re.search(r"gpio@[0-9a-f]+ \{[^}]*?phandle = <(0x[0-9a-f]+)>;", text)
    if not gpio_match:
        raise SetupError("QEMU's device tree has no GPIO controller with a phandle")
    gpio = gpio_match.group(1)
    bus0 = ("\ti2c-gpio {\n"
            '\t\tcompatible = "i2c-gpio";\n'
            "\t\tsda-gpios = <%s %d 0x00>;\n"
            "\t\tscl-gpios = <%s %d 0x00>;\n"
            "\t\ti2c-gpio,sda-open-drain;\n"
            "\t\ti2c-gpio,scl-open-drain;\n"
            "\t\ti2c-gpio,scl-output-only;\n"
            "\t\t#address-cells = <0x01>;\n"
            "\t\t#size-cells = <0x00>;\n"
            "\t};\n\n" % (gpio, GPIO_LINES[0], gpio, GPIO_LINES[1]))
    text = text.replace("\taliases {\n", bus0 + '\taliases {\n\t\ti2c0 = "/i2c-gpio";\n\t\ti2c1 = "%s";\n' % i2c,
                        1)
    uart = re.search(r'\t\t%s = "([^"]+)";' % early_console, text)
    if not uart:
        raise SetupError("QEMU's device tree has no UART %s" % early_console)
    text = re.sub(r'(?m)^(\t\t(?:linux,)?stdout-path = )"[^"]*";$', r'\1"%s";' % uart.group(1), text)
    quoted = bootargs.replace("\\", "\\\\").replace('"', '\\"')
    text = re.sub(r"(?m)^\t\tbootargs = .*;\n", "", text)
    text = text.replace("\tchosen {\n", '\tchosen {\n\t\tbootargs = "%s";\n' % quoted, 1)
    return text


def board_tree(machine_args, kernel, initrd, bootargs, out, early_console="serial1"):
    """Writes the board's tree (a dtb) to out."""
    source = patched(dumped(machine_args, kernel, initrd), bootargs, early_console)
    _run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, "-"], "compiling the board's device tree",
         input=source.encode())
    return out
