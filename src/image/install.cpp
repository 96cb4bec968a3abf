// Bundle installer (being written).
#include "image/install.h"

int processFenixImage(const char *, uint8_t, int) { return 0; }
