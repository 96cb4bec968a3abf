// Finding, checking and unpacking the application section of a slot file (or of the USB stick's image).
#pragma once
#include <cstdint>
#include <cstdio>

int extract_image(int slot);
int parse_image(FILE *stream, uint8_t *header);
int CheckCrc(const uint8_t *data, uint32_t length, uint32_t crc);
