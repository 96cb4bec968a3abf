// Installed versions list (being written).
#include "console/version.h"

int run_image_display() { return 0; }
