// CRC-32/JAMCRC for image sections, table-driven (slicing by eight) with results identical to the
// bit-by-bit definition. Bytes are combined explicitly, so the same code is right on the big-endian board.
#include "image/crc.h"

#include <array>

namespace {

constexpr uint32_t POLY = 0xEDB88320u;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ POLY : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; n++)
        for (int k = 1; k < 8; k++) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

constexpr Tables tables = make_tables();

}  // namespace

uint32_t gen_crc(const uint8_t *data, uint32_t length, uint32_t crc) {
    const uint8_t *p = data;
    while (length >= 8) {
        uint32_t lo = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        crc = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^
              tables[4][lo >> 24] ^ tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
        p += 8;
        length -= 8;
    }
    while (length--) crc = (crc >> 8) ^ tables[0][(crc ^ *p++) & 0xFF];
    return crc;
}

uint32_t gen_crc_bitwise(const uint8_t *data, uint32_t length, uint32_t crc) {
    for (uint32_t i = 0; i < length; i++) {
        uint8_t byte = data[i];
        for (int bit = 0; bit < 8; bit++) {
            if ((crc ^ byte) & 1)
                crc = (crc >> 1) ^ POLY;
            else
                crc >>= 1;
            byte >>= 1;
        }
    }
    return crc;
}
