// Installed image headers (being written).
#include "image/installed.h"

int read_flash_image_header(uint32_t, uint8_t *, int) { return 0; }
int verifyMatchingHeaders(const uint8_t *, int) { return 0; }
