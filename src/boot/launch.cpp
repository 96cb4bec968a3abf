// Application launch (being written).
#include "boot/launch.h"

#include "boot/sequence.h"

char stringbuff[256];

void launch_image(uint8_t) { board_reset(); }
