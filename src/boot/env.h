// Boot modes switched by the boot loader's environment.
#pragma once
#include <cstddef>
#include <cstdint>

extern int32_t gdb_enable;
extern int32_t gdbserver_enable;
extern int32_t gdbport;  // 1234 unless the environment says otherwise
extern uint8_t shell_enable;
extern uint8_t memchk_enable;
extern int32_t rescue_enable;
extern int32_t standalone_diags;

// How much of the environment partition is read, from byte 4 (after the boot loader's checksum word).
constexpr uint32_t UBOOT_ENV_OFFSET = 4;
constexpr size_t UBOOT_ENV_LEN = 0x20000;

// Reads the environment partition and sets the flags; 0 when it was read, -1 when the flags kept their
// defaults because the partition could not be read.
int parse_uboot_env();

// The flag rules over a region as read from the partition: `region` holds `length` bytes and has room for
// one more, where the terminating NUL goes. Every NUL among the `length` bytes becomes a space first.
void parse_env_region(char *region, size_t length);
