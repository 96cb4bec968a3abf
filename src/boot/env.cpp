// Boot environment flags (being written).
#include "boot/env.h"

int32_t gdb_enable = 0;
int32_t gdbserver_enable = 0;
int32_t gdbport = 1234;
uint8_t shell_enable = 0;
uint8_t memchk_enable = 0;
int32_t rescue_enable = 0;
int32_t standalone_diags = 0;

int parse_uboot_env() { return 0; }
