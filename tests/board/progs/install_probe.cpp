// install-probe: runs the bundle installer or the version list inside the board, on its devices, the way
// the USB boot and the rescue paths call them.
// Usage: install-probe PATH SAME SLOT   processFenixImage(PATH, SAME, SLOT); prints "result R" at the end
//        install-probe versions         run_image_display
// The slot question, if asked, is answered from standard input. Standard error gets "peak-rss N KiB" at the
// end: the peak resident memory of this program (VmHWM, which starts afresh at exec, unlike getrusage's
// figure that keeps the peak of whatever ran before the exec), and "start-anon N KiB": its anonymous memory
// (RssAnon) when main starts, the base the installer benchmark measures the install's own memory from.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/process_image.h"
#include "console/version.h"
#include "platform/flash.h"
#include "platform/i2c.h"

int main(int argc, char **argv) {
    long start_anon = -1;
    if (FILE *status = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, status)) sscanf(line, "RssAnon: %ld kB", &start_anon);
        fclose(status);
    }
    api_i2c_init();
    api_flash_init();
    if (argc == 2 && strcmp(argv[1], "versions") == 0) return run_image_display();
    if (argc != 4) {
        fprintf(stderr, "usage: install-probe PATH SAME SLOT | install-probe versions\n");
        return 2;
    }
    int result = processFenixImage(argv[1], uint8_t(atoi(argv[2])), atoi(argv[3]));
    printf("result %d\n", result);
    fflush(stdout);
    if (FILE *status = fopen("/proc/self/status", "r")) {
        char line[256];
        long kib;
        while (fgets(line, sizeof line, status))
            if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) fprintf(stderr, "peak-rss %ld KiB\n", kib);
        fclose(status);
    }
    fprintf(stderr, "start-anon %ld KiB\n", start_anon);
    return 0;
}
