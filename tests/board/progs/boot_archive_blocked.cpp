// The board program with a directory standing at /tmp/coraximage.tar.gz, so that no file can be created
// there; everything else boots as usual.
#include <sys/stat.h>

#include "boot/sequence.h"

int main() {
    mkdir("/tmp/coraximage.tar.gz", 0755);
    boot_main();
}
