// Rescue download over the serial console by XMODEM, then installation.
#pragma once

int run_xmodem_rescue();
