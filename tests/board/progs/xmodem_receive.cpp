// Receives one file into /tmp/received with the in-process XMODEM-1K receiver, then shows the result, the
// file's size and its MD5 digest.
#include <cstdio>
#include <sys/stat.h>

#include "platform/command.h"
#include "serial/xmodem.h"

int main() {
    int result = Xmodem1K("/tmp/received");
    struct stat st {};
    long size = stat("/tmp/received", &st) == 0 ? static_cast<long>(st.st_size) : -1;
    printf("Xmodem1K result %d, file size %ld\n", result, size);
    fflush(stdout);
    run_command("/bin/busybox md5sum /tmp/received");
    return 0;
}
