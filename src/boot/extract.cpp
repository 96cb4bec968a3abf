// Slot extraction (being written).
#include "boot/extract.h"

int extract_image(int) { return 0; }
int parse_image(FILE *, uint8_t *) { return 0; }
int CheckCrc(const uint8_t *, uint32_t, uint32_t) { return 1; }
