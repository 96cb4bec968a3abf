// USB boot stages. Not built yet: the stick is reported as never ready, so the boot goes on from the slots.
#include "usb/usb_boot.h"

int usb_mount() { return -1; }

void usb_update_boot() {}

int usb_which_image() { return 0; }
