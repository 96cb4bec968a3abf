// The board program on a board whose serial line /dev/ttyS0 is missing (the console itself stays).
#include <cstdio>
#include <sys/mount.h>
#include <unistd.h>

#include "boot/sequence.h"

int main() {
    umount2("/dev/ttyS0", MNT_DETACH);  // the simulator binds the console there
    if (unlink("/dev/ttyS0") != 0) perror("unlink /dev/ttyS0");
    boot_main();
}
