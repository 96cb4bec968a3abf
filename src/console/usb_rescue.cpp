// USB rescue file chooser (being written).
#include "console/usb_rescue.h"

int run_usb_rescue() { return 0; }
