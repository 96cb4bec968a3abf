// Console key primitives: one key straight from the terminal without line buffering or echo, one byte out.
#include "console/uart.h"

#include "console/key_mode.h"

#include <cerrno>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

unsigned char uartGetC() {
    unsigned char key = 0;
    struct termios saved = {};
    // Input that is not a terminal (a pipe) has no settings to change; settings that could not be read are
    // never written back.
    bool terminal = tcgetattr(0, &saved) == 0;
    if (terminal) set_key_mode(saved);

    ssize_t got = read(0, &key, 1);
    // A console whose input has ended (a closed pipe, a hung-up terminal) answers every read at once; the
    // short pause keeps a dialogue that asks again from spinning. An interrupted read returns at once.
    if (got == 0 || (got < 0 && errno != EINTR)) usleep(100000);

    if (terminal) tcsetattr(0, TCSANOW, &saved);
    return key;
}

void uartPutC(int c) {
    putchar(static_cast<unsigned char>(c));
    fflush(stdout);
}
