// Rescue download over the serial console by XMODEM-1K, then installation.
#pragma once

int run_xmodem_rescue();
