// The rescue menu's XMODEM download: the line switched to transfer mode, the system's receiver writing the
// download file, the line switched back, then the installer.
#include "console/serial_rescue.h"

#include <cstdio>
#include <unistd.h>

#include "boot/process_image.h"
#include "platform/board_paths.h"
#include "platform/command.h"
#include "platform/path.h"
#include "serial/line_mode.h"

int run_xmodem_rescue() {
    printf("Running xmodem rescue.....\n");
    // A file left by an earlier download would be installed as if it had just been received.
    if (!remove_stale_file(DOWNLOAD_PATH)) return 0;
    int fd = init_serial();
    // The receiver talks over the console it inherits, which is this same line, now in transfer mode.
    run_command("/usr/bin/rx /tmp/image");
    bool received = path_exists(DOWNLOAD_PATH);
    reset_serial(fd);
    if (fd >= 0) close(fd);
    if (!received) return 0;
    return processFenixImage(DOWNLOAD_PATH, 0, 0);
}
