// Rescue menu (being written).
#include "console/rescue.h"

int run_rescue_mode() { return 1; }
int run_standalone_diags() { return 1; }
