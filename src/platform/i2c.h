// The VPD EEPROM behind the I2C bus switch on bus 1: selected image, booted image and USB boot bytes.
#pragma once
#include <cstdint>

extern int i2c_file[2];

constexpr uint16_t VPD_SELECTED_IMAGE = 256;
constexpr uint16_t VPD_BOOTED_IMAGE = 314;
constexpr uint16_t VPD_USB_BOOT = 315;
constexpr uint8_t USB_BOOT_ENABLED = 213;

int api_i2c_init();
int api_i2c_close();
int api_get_image();
int api_set_image(int slot);
int api_set_booted_image(int which);
int api_get_usbboot();
int api_eeprom_read(uint8_t *buffer, uint16_t offset, int count);
