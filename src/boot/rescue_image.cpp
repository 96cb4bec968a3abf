// Rescue partition boot (being written).
#include "boot/rescue_image.h"

int extract_image_from_flash() { return 0; }
