// USB boot stages: wait for the stick, install a boot-software bundle from it, install replacement images
// into the slots, or choose the stick's own application image for a one-time boot.
#include "usb/usb_boot.h"

#include <cstdio>

#include "boot/process_image.h"
#include "boot/sequence.h"
#include "platform/board_paths.h"
#include "platform/path.h"
#include "platform/pause.h"
#include "usb/reject.h"

namespace {

constexpr int MOUNT_CHECKS = 10;

enum class Replacement { installed, not_installed, declined };

struct ReplacementFile {
    int slot;
    const char *path;
    const char *name;
    const char *found;     // printed with the name
    const char *replaced;  // the line printed once it is installed
};

const ReplacementFile REPLACE2 = {2, USB_REPLACE2_PATH, "VELA512_replace2_OS.img",
                                  "USB image (file '%s') replacement for image2 found\n",
                                  "Image2 has been successfully replaced"};
const ReplacementFile REPLACE1 = {1, USB_REPLACE1_PATH, "VELA512_replace1_OS.img",
                                  "USB image (file '%s') replacement for image1 found\n",
                                  "Image1 has been successfully replaced"};

// One replacement file: a listed one is installed only when the operator says yes.
Replacement replace_slot(const ReplacementFile &r) {
    if (!path_exists(r.path)) return Replacement::not_installed;
    printf(r.found, r.name);
    if (usb_is_image_rejected(r.path)) {
        if (!yesno_question("Replacement USB image is in rejected list.\nWould you still like to load it? "))
            return Replacement::declined;
        puts("Continuing with replacement USB image...");
    }
    if (processFenixImage(r.path, 1, r.slot) != 1) return Replacement::not_installed;
    puts(r.replaced);
    return Replacement::installed;
}

}  // namespace

int usb_mount() {
    if (!usb_boot_enabled) return 0;
    printf("Attempting to mount file system on USB flash drive; this can take up to %d seconds.\n",
           MOUNT_CHECKS);
    fflush(stdout);
    pause_seconds(1);
    // The system's hot-plug handling creates the marker once the stick's filesystem is on /mnt/usb.
    for (int check = 0; check < MOUNT_CHECKS; check++) {
        if (path_exists(USB_READY_PATH)) {
            puts("USB mounted and ready!");
            return 0;
        }
        printf(".");
        fflush(stdout);
        pause_seconds(1);
    }
    puts("USB mount timed out");
    return -1;
}

void usb_update_boot() {
    if (!path_exists(USB_BOOT_BUNDLE_PATH)) {
        puts("No boot image found on USB.");
        return;
    }
    puts("Boot image found on USB.");
    // Sections already installed in the same version are skipped, so a bundle left on the stick installs
    // nothing on the next boot and the board does not reboot again.
    if (processFenixImage(USB_BOOT_BUNDLE_PATH, 1, 0) == 1) board_reset();
}

int usb_which_image() {
    int slot = 0;
    switch (replace_slot(REPLACE2)) {
    case Replacement::declined:
        return 0;
    case Replacement::installed:
        slot = 2;
        break;
    case Replacement::not_installed:
        break;
    }
    // Slot 1 is looked at second, so it wins when both replacements are installed.
    switch (replace_slot(REPLACE1)) {
    case Replacement::declined:
        return 0;
    case Replacement::installed:
        slot = 1;
        break;
    case Replacement::not_installed:
        break;
    }
    if (slot) {
        printf("USB replacement image: board will boot with image%d.\n", slot);
        return slot;
    }
    if (path_exists(USB_OS_IMAGE_PATH)) return 3;
    puts("No valid image found on USB");
    return 0;
}
