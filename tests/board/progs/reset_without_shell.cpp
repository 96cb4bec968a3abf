// reset-without-shell: board_reset on a board whose shell cannot be started, /bin/sh being covered by a bind
// mount of /dev/null (a device node cannot be executed). Only the board's own mount namespace sees it.
#include <cstdio>
#include <sys/mount.h>

#include "boot/sequence.h"

int main() {
    if (mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) != 0) {
        perror("bind /dev/null on /bin/sh");
        return 2;
    }
    board_reset();
}
