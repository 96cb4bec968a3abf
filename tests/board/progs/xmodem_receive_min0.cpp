// Receives one file into /tmp/received with the in-process XMODEM-1K receiver on a console whose settings
// ask for no minimum (VMIN 0, VTIME 0), then shows the result. In transfer mode, without ICANON, a read
// with nothing pending then returns 0 bytes at once: the line has not hung up.
#include <cstdio>
#include <termios.h>

#include "serial/xmodem.h"

int main() {
    struct termios t;
    if (tcgetattr(0, &t) == 0) {
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &t);
    }
    printf("Xmodem1K result %d\n", Xmodem1K("/tmp/received"));
    return 0;
}
