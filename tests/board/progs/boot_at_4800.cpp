// The board program on a console that is not at its usual settings: 4800 bps, and carriage returns not
// turned into line feeds.
#include <termios.h>

#include "boot/sequence.h"

int main() {
    struct termios t;
    if (tcgetattr(0, &t) == 0) {
        cfsetispeed(&t, B4800);
        cfsetospeed(&t, B4800);
        t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
        tcsetattr(0, TCSANOW, &t);
    }
    boot_main();
}
