// Boot modes switched by the boot loader's environment.
#pragma once
#include <cstdint>

extern int32_t gdb_enable;
extern int32_t gdbserver_enable;
extern int32_t gdbport;  // 1234 unless the environment says otherwise
extern uint8_t shell_enable;
extern uint8_t memchk_enable;
extern int32_t rescue_enable;
extern int32_t standalone_diags;

int parse_uboot_env();
