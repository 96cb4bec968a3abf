// Rescue installation of a file chosen from the USB stick.
#pragma once

int run_usb_rescue();
