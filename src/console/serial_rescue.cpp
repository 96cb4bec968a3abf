// XMODEM rescue download over the console. Not built yet: returns at once with nothing received.
#include "console/serial_rescue.h"

int run_xmodem_rescue() { return 0; }
