// The board's serial line: /dev/ttyS0, plain one-byte reads and writes, and the platform's pauses.
#include "serial/line.h"

#include <unistd.h>

#include "platform/pause.h"

const char *serial_line_path() { return "/dev/ttyS0"; }

ssize_t serial_read_byte(int fd, unsigned char *ch) { return read(fd, ch, 1); }

ssize_t serial_write_byte(int fd, unsigned char ch) { return write(fd, &ch, 1); }

void serial_sleep_ms(unsigned milliseconds) { pause_microseconds(milliseconds * 1000u); }
