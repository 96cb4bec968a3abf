// Switching the serial line into the transfer mode of a download (115200 bps, 8N1, raw) and back, each
// switch confirmed by the Enter key arriving at the new speed.
#pragma once
#include <termios.h>

// The line's settings as init_serial found them; reset_serial puts them back. One copy only.
extern struct termios oldtty;

// Opens the line, tells the operator to change the terminal's speed, switches it and waits for the byte 13.
// Returns the descriptor (the caller closes it after reset_serial), or -1 when the line cannot be opened.
int init_serial();

// Tells the operator to change the speed back, restores oldtty and waits for the byte 10. Returns at once
// for the descriptor -1 of a failed init_serial.
void reset_serial(int fd);
