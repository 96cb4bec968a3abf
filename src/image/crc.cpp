// CRC-32/JAMCRC for image sections, table-driven with results identical to the bit-by-bit definition.
// The data is read as bytes and every table index is formed from them, so the same code gives the same
// results on the big-endian board and on a little-endian desk machine.
#include "image/crc.h"

#include <array>

namespace {

constexpr uint32_t POLY = 0xEDB88320u;

// Large inputs are checksummed as four streams over four consecutive blocks of this size at once.
constexpr uint32_t BLOCK = 16384;

using Table = std::array<uint32_t, 256>;

// Table k gives the effect on the register of a byte followed by k zero bytes (slicing by eight).
constexpr std::array<Table, 8> make_slice_tables() {
    std::array<Table, 8> t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ POLY : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; n++)
        for (int k = 1; k < 8; k++) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

constexpr std::array<Table, 8> slice = make_slice_tables();

// The register update is linear, so feeding zero bits into a register is a fixed 32x32 bit matrix over
// GF(2), held as its 32 columns (the images of the register's single bits).
using Matrix = std::array<uint32_t, 32>;

constexpr uint32_t apply(const Matrix &m, uint32_t v) {
    uint32_t c = 0;
    for (int bit = 0; v; bit++, v >>= 1)
        if (v & 1) c ^= m[bit];
    return c;
}

constexpr Matrix square(const Matrix &m) {
    Matrix r{};
    for (int bit = 0; bit < 32; bit++) r[bit] = apply(m, m[bit]);
    return r;
}

static_assert((BLOCK & (BLOCK - 1)) == 0, "the block shift is built by squaring, so BLOCK is a power of two");

// Feeding BLOCK zero bytes (8 * BLOCK zero bits) into the register, by squaring the one-bit step: a few
// thousand steps at compile time, where stepping through the block byte by byte for each of the 32 bits
// would take half a million. The four tables apply the matrix one register byte at a time.
constexpr std::array<Table, 4> make_block_shift_tables() {
    Matrix m{};
    m[0] = POLY;  // a register holding only bit 0 shifts it out into the polynomial
    for (int bit = 1; bit < 32; bit++) m[bit] = uint32_t(1) << (bit - 1);
    for (uint32_t bits = 1; bits < 8 * BLOCK; bits *= 2) m = square(m);
    std::array<Table, 4> t{};
    for (int k = 0; k < 4; k++)
        for (uint32_t v = 0; v < 256; v++) t[k][v] = apply(m, v << (8 * k));
    return t;
}

constexpr std::array<Table, 4> block_shift = make_block_shift_tables();

// Four bytes in the order the register takes them, least significant first. Written with byte loads,
// which the compiler merges into one word load (byte-reversed on the big-endian board).
inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t step8(uint32_t crc, const uint8_t *p) {
    uint32_t a = crc ^ le32(p), b = le32(p + 4);
    return slice[7][a & 0xFF] ^ slice[6][(a >> 8) & 0xFF] ^ slice[5][(a >> 16) & 0xFF] ^ slice[4][a >> 24] ^
           slice[3][b & 0xFF] ^ slice[2][(b >> 8) & 0xFF] ^ slice[1][(b >> 16) & 0xFF] ^ slice[0][b >> 24];
}

inline uint32_t shift_block(uint32_t crc) {
    return block_shift[0][crc & 0xFF] ^ block_shift[1][(crc >> 8) & 0xFF] ^
           block_shift[2][(crc >> 16) & 0xFF] ^ block_shift[3][crc >> 24];
}

}  // namespace

uint32_t gen_crc(const uint8_t *data, uint32_t length, uint32_t crc) {
    const uint8_t *p = data;
    // One register chain waits on its own table lookups; four independent ones keep the loads of a large
    // section overlapped. The blocks after the first start from 0 and are joined by the linearity of
    // the update: crc(r, A B) = shift(crc(r, A), |B|) ^ crc(0, B).
    while (length >= 4 * BLOCK) {
        uint32_t c0 = crc, c1 = 0, c2 = 0, c3 = 0;
        for (uint32_t i = 0; i < BLOCK; i += 8) {
            c0 = step8(c0, p + i);
            c1 = step8(c1, p + BLOCK + i);
            c2 = step8(c2, p + 2 * BLOCK + i);
            c3 = step8(c3, p + 3 * BLOCK + i);
        }
        crc = shift_block(shift_block(shift_block(c0) ^ c1) ^ c2) ^ c3;
        p += 4 * BLOCK;
        length -= 4 * BLOCK;
    }
    while (length >= 8) {
        crc = step8(crc, p);
        p += 8;
        length -= 8;
    }
    while (length--) crc = (crc >> 8) ^ slice[0][(crc ^ *p++) & 0xFF];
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
