// The line switch of the serial downloads. The console is this same line, so each instruction is printed
// and drained before the speed changes: it reaches the terminal at the speed the terminal is still set to.
#include "serial/line_mode.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "platform/pause.h"
#include "serial/line.h"

struct termios oldtty;

namespace {

// Polls the line once a second until the byte key arrives, printing the reminder at every eleventh poll
// that brought something else or nothing. The operator may take as long as needed; only a line that has
// hung up (a read of 0 bytes, or an error other than "nothing pending") ends the wait without the key.
void wait_for_key(int fd, unsigned char key, const char *reminder) {
    unsigned polls = 0;
    for (;;) {
        unsigned char ch;
        ssize_t got = serial_read_byte(fd, &ch);
        if (got == 1 && ch == key) return;
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
        pause_seconds(1);
        if (++polls == 11) {
            fputs(reminder, stdout);
            fflush(stdout);
            polls = 0;
        }
    }
}

// What has been printed leaves at the current speed; what is still queued either way is dropped.
void drain_and_flush(int fd) {
    fflush(stdout);
    tcdrain(fd);
    tcflush(fd, TCIOFLUSH);
}

}  // namespace

int init_serial() {
    // Not inherited by the receiver the download runs: it has the console on its standard input and output.
    int fd = open(serial_line_path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror("Can't open serial port!");
        return -1;
    }
    printf("       Change the baud rate to 115200 bps and hit the <ENTER> key\n");
    printf("       before initiating the download.\n");
    drain_and_flush(fd);

    tcgetattr(fd, &oldtty);
    struct termios tty = oldtty;
    cfsetispeed(&tty, B115200);
    cfsetospeed(&tty, B115200);
    tty.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    tty.c_cflag |= CS8;
    tty.c_iflag = IGNBRK;  // no CR/NL translation, no XON/XOFF, no parity stripping
    tty.c_oflag = 0;
    tty.c_lflag &= ~(ICANON | ISIG | ECHO | ECHOE);
    tcsetattr(fd, TCSADRAIN, &tty);
    tcflow(fd, TCOON);

    // Without input translation the Enter key arrives as a carriage return.
    wait_for_key(fd, 13,
                 "\r\n    ... Waiting for the <Enter> key to be hit before the download can start...\r\n");
    return fd;
}

void reset_serial(int fd) {
    // A line that never opened was never switched: there is nothing to undo and no Enter can arrive on it.
    if (fd < 0) return;
    printf("       Change the baud rate back to 9600 bps, hit the <ENTER> key\n");
    drain_and_flush(fd);
    tcsetattr(fd, TCSADRAIN, &oldtty);
    tcflow(fd, TCOON);
    // The saved settings decide how Enter arrives now; a terminal line with ICRNL turns it into a line feed.
    wait_for_key(fd, 10, "\r\n    ... Waiting for the <ENTER> key to be hit...\r\n");
}
