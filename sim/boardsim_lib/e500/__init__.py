"""The e500 machine: QEMU's ppce500 board running a PowerPC Linux kernel with the board's real drivers."""
