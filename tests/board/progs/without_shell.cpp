// without-shell reset|launch: board_reset, or launch_image, on a board whose shell cannot be started, /bin/sh
// being covered by a bind mount of /dev/null (a device node cannot be executed). Only the board's own mount
// namespace sees it.
#include <cstdio>
#include <cstring>
#include <sys/mount.h>

#include "boot/launch.h"
#include "boot/sequence.h"

int main(int argc, char **argv) {
    if (argc != 2 || (strcmp(argv[1], "reset") != 0 && strcmp(argv[1], "launch") != 0)) {
        fprintf(stderr, "usage: without-shell reset|launch\n");
        return 2;
    }
    if (mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) != 0) {
        perror("bind /dev/null on /bin/sh");
        return 2;
    }
    if (strcmp(argv[1], "launch") == 0) launch_image(0);
    board_reset();
}
