// Booting and updating from a USB stick.
#pragma once

int usb_mount();
void usb_update_boot();
int usb_which_image();
