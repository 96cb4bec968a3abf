// The board program with a fresh 64 KiB /tmp, so that a large file written there runs out of space;
// everything else boots as usual.
#include <cstdio>
#include <sys/mount.h>

#include "boot/sequence.h"

int main() {
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=64k,mode=1777") != 0) perror("mount /tmp");
    boot_main();
}
