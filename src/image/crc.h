// CRC-32 of image sections: reflected polynomial 0xEDB88320, register started at 0xFFFFFFFF by every
// caller, no final inversion (the complement of zlib's crc32).
#pragma once
#include <cstdint>

uint32_t gen_crc(const uint8_t *data, uint32_t length, uint32_t crc);

// The bit-by-bit definition, kept as the reference the table-driven form is checked against.
uint32_t gen_crc_bitwise(const uint8_t *data, uint32_t length, uint32_t crc);
