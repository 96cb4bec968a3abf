// Console primitives: one key without echo, one byte out.
#pragma once

unsigned char uartGetC();
void uartPutC(int c);
