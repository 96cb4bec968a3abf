// gen_crc against its definition and against zlib, whose crc32 is the complement of the section CRC.
#include "image/crc.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

#ifdef FENIX_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

// The reference every table-driven result must match: zlib's crc32 where it is linked (native builds),
// else the bit-by-bit loop (the PowerPC build has no zlib for the target).
uint32_t reference_crc(const uint8_t *data, uint32_t length) {
#ifdef FENIX_HAVE_ZLIB
    return ~uint32_t(crc32(0L, data, uInt(length)));
#else
    return gen_crc_bitwise(data, length, 0xFFFFFFFFu);
#endif
}

TEST(GenCrc, CheckValueOfTheNineDigits) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(gen_crc(digits, sizeof digits, 0xFFFFFFFFu), 0x340BC6D9u);
    EXPECT_EQ(gen_crc_bitwise(digits, sizeof digits, 0xFFFFFFFFu), 0x340BC6D9u);
}

TEST(GenCrc, NoBytesLeaveTheStartValue) {
    const uint8_t byte = 0x55;
    EXPECT_EQ(gen_crc(&byte, 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(gen_crc(nullptr, 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(gen_crc_bitwise(nullptr, 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(GenCrc, BitwiseLoopIsTheComplementOfTheCommonCrc32) {
#ifdef FENIX_HAVE_ZLIB
    std::mt19937 rng(7);
    std::vector<uint8_t> data(4099);
    for (auto &b : data) b = uint8_t(rng());
    for (uint32_t n : {0u, 1u, 3u, 8u, 255u, 4099u})
        EXPECT_EQ(gen_crc_bitwise(data.data(), n, 0xFFFFFFFFu), ~uint32_t(crc32(0L, data.data(), n))) << n;
#else
    GTEST_SKIP() << "zlib is not linked in this build";
#endif
}

// Every length from 0 to a little over the unrolled block sizes, at every alignment within a word pair,
// so each tail length and each start offset of the sliced loop is reached.
TEST(GenCrc, AgreesWithReferenceOverLengthsAndAlignments) {
    std::mt19937 rng(12345);
    std::vector<uint8_t> buffer(600);
    for (auto &b : buffer) b = uint8_t(rng());
    for (uint32_t align = 0; align < 16; align++)
        for (uint32_t n = 0; n + align <= 560; n++)
            ASSERT_EQ(gen_crc(&buffer[align], n, 0xFFFFFFFFu), reference_crc(&buffer[align], n))
                << "length " << n << " at offset " << align;
}

// Random contents and random lengths up to 1 MiB; the register fed through in two pieces must give the
// same result as in one, since callers may checksum a section in parts.
TEST(GenCrc, AgreesWithReferenceOnRandomBuffersAndInPieces) {
    std::mt19937 rng(2024);
    std::vector<uint8_t> data;
    for (int round = 0; round < 40; round++) {
        uint32_t n = rng() % (1u << 20);
        data.resize(n);
        for (auto &b : data) b = uint8_t(rng());
        uint32_t whole = gen_crc(data.data(), n, 0xFFFFFFFFu);
        ASSERT_EQ(whole, reference_crc(data.data(), n)) << "length " << n;
        uint32_t split = n ? rng() % n : 0;
        uint32_t first = gen_crc(data.data(), split, 0xFFFFFFFFu);
        ASSERT_EQ(gen_crc(data.data() + split, n - split, first), whole)
            << "length " << n << " split " << split;
    }
}

// Large sections are checksummed in several interleaved streams joined at the end; lengths just around
// multiples of 16 KiB, from any start offset, cover a join with each possible remainder.
TEST(GenCrc, AgreesWithReferenceAroundStreamJoins) {
    std::mt19937 rng(99);
    std::vector<uint8_t> buffer((1u << 18) + 64);
    for (auto &b : buffer) b = uint8_t(rng());
    for (uint32_t blocks = 1; blocks <= 16; blocks++)
        for (int32_t delta : {-9, -8, -1, 0, 1, 7, 8, 17}) {
            uint32_t n = uint32_t(int32_t(blocks * 16384) + delta);
            uint32_t align = rng() % 8;
            ASSERT_EQ(gen_crc(&buffer[align], n, 0xFFFFFFFFu), reference_crc(&buffer[align], n))
                << "length " << n << " at offset " << align;
        }
}

TEST(GenCrc, UniformContentsAgreeWithReference) {
    for (uint8_t fill : {0x00, 0xFF, 0xA5}) {
        std::vector<uint8_t> data(100000, fill);
        EXPECT_EQ(gen_crc(data.data(), uint32_t(data.size()), 0xFFFFFFFFu),
                  reference_crc(data.data(), uint32_t(data.size())))
            << "fill " << int(fill);
    }
}

}  // namespace
