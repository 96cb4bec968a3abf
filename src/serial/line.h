// The serial line of the downloads, kept apart from the protocol: where the line is, how one byte moves, and
// the clock of the receiver's polls. Unit tests link a scripted line and a virtual clock in their place.
#pragma once
#include <sys/types.h>

// "/dev/ttyS0": the line of the operator's terminal.
const char *serial_line_path();

// One read(2) of one byte: 1, 0 at a hang-up, -1 with errno (EAGAIN: nothing pending).
ssize_t serial_read_byte(int fd, unsigned char *ch);

// One write(2) of one byte.
ssize_t serial_write_byte(int fd, unsigned char ch);

// The pause between two polls of the line.
void serial_sleep_ms(unsigned milliseconds);
