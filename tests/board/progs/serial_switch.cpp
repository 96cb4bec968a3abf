// Switches the serial line to transfer mode and back, 20 times, numbering the rounds on the console.
#include <cstdio>
#include <unistd.h>

#include "serial/line_mode.h"

int main() {
    for (int round = 1; round <= 20; round++) {
        int fd = init_serial();
        printf("round %d switched\r\n", round);
        fflush(stdout);
        reset_serial(fd);
        if (fd >= 0) close(fd);
        printf("round %d back\n", round);
        fflush(stdout);
    }
    return 0;
}
