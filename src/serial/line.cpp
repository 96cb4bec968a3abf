// The board's serial line: /dev/ttyS0, plain one-byte reads and writes, and the platform's pauses.
#include "serial/line.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "platform/pause.h"

const char *serial_line_path() { return "/dev/ttyS0"; }

// A terminal line also reads 0 bytes without having hung up: at the end-of-file key on a line in canonical
// mode, and whenever nothing is pending on a line whose settings ask for no minimum (VMIN 0 without ICANON).
// Those reads are "nothing pending"; only a line that reports the hang-up itself reads as one.
ssize_t serial_read_byte(int fd, unsigned char *ch) {
    ssize_t got = read(fd, ch, 1);
    if (got != 0) return got;
    struct pollfd line = {fd, POLLIN, 0};
    if (poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR))) return 0;
    errno = EAGAIN;
    return -1;
}

ssize_t serial_write_byte(int fd, unsigned char ch) { return write(fd, &ch, 1); }

void serial_sleep_ms(unsigned milliseconds) { pause_microseconds(milliseconds * 1000u); }
