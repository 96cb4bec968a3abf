// The board program with a directory standing at /tmp/image, so that no file can be created there;
// everything else boots as usual.
#include <sys/stat.h>

#include "boot/sequence.h"

int main() {
    mkdir("/tmp/image", 0755);
    boot_main();
}
