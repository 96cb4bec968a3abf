// Console key primitives (being written).
#include "console/uart.h"

unsigned char uartGetC() { return 0; }
void uartPutC(int) {}
