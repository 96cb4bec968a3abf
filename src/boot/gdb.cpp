// Debugger extraction (being written).
#include "boot/gdb.h"

int extract_gdb(int) { return 0; }
