// VPD EEPROM access over I2C (being written).
#include "platform/i2c.h"

int i2c_file[2] = {0, 0};

int api_i2c_init() { return -1; }
int api_i2c_close() { return 0; }
int api_get_image() { return 0; }
int api_set_image(int) { return -1; }
int api_set_booted_image(int) { return -1; }
int api_get_usbboot() { return 0; }
int api_eeprom_read(uint8_t *, uint16_t, int) { return 0; }
