// VPD EEPROM access over I2C (to be completed).
#include "platform/i2c.h"

int i2c_file[2] = {0, 0};

int api_get_image() { return 0; }
