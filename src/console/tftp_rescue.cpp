// TFTP rescue download. Not built yet: returns at once with nothing fetched.
#include "console/tftp_rescue.h"

int run_tftp_rescue() { return 0; }
