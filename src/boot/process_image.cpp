// The installer's direct boot: the bundle walk leaves the application archive written and closed, and the
// launch takes over from there.
#include "boot/process_image.h"

#include "boot/launch.h"
#include "image/install.h"

int processFenixImage(const char *path, uint8_t check_same_version, int slot) {
    int result = install_bundle(path, check_same_version, slot);
    if (result == INSTALL_BOOT_NOW) launch_image(0);
    return result;
}
