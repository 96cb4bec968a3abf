"""Programs built for another processor (the board's PowerPC build) run on the simulated board under a
static qemu-user copied into its root filesystem, named on the command line: no binfmt handler is
registered on the host. The programs they start (busybox, the stand-ins) are the host's own and run
natively. qemu-user does not pass device requests through: MTD and I2C ioctls fail with ENOSYS there."""
import os
import shutil

from . import rootfs
from ..common import SetupError, install_hint

EM_PPC = 20
EMULATORS = {EM_PPC: "/usr/bin/qemu-ppc-static"}  # Debian's qemu-user-static
HOST_MACHINES = (3, 62)  # EM_386, EM_X86_64


def elf_machine(path):
    """The e_machine of an ELF file, or None for anything else (a script, a missing file)."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    return int.from_bytes(head[18:20], "big" if head[5] == 2 else "little")


def board_argv(root, program):
    """The command line that runs program on the board: [program] for one of this machine, [qemu, program]
    for a PowerPC one."""
    path = rootfs.board_program(root, program)
    machine = elf_machine(os.path.join(root, path.lstrip("/")))
    if machine is None or machine in HOST_MACHINES:
        return [path]
    emulator = EMULATORS.get(machine)
    if emulator is None:
        raise SetupError("%s: an executable for ELF machine %d, which the simulator cannot run" % (program, machine))
    if not os.path.exists(emulator):
        raise SetupError("%s is missing: %s to run %s" % (emulator, install_hint("qemu-user-static"), program))
    target = os.path.join(root, emulator.lstrip("/"))
    if not os.path.exists(target):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(emulator, target)
    return [emulator, path]
