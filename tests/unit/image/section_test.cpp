// Section headers, geometry, the bundle walk, version text and the section writer.
#include "image/section.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "image/crc.h"

namespace {

// The odd step keeps 256 bytes in a row distinct, so moved or swapped payload bytes show when
// compared.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7);
    return v;
}

// The whole section is passed, its stored crc word included; section_crc has to leave those first
// four bytes out, or the result could not equal the word it is compared with.
bool crc_holds(const std::vector<uint8_t> &section) {
    return section_crc(section.data(), uint32_t(section.size())) == be32(section.data());
}

// Every byte distinct, so a field read from the wrong place or in host byte order shows.
TEST(HeaderRecord, FieldsAreReadBigEndian) {
    // The magic has bit 31 set, so this is an extended header, and its length stands in bytes
    // 18-19: 0x01 0x40 is 320. Bytes 16-17 have no field of their own checked here and are read
    // straight from the record.
    const uint8_t record[20] = {0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14, 0x83, 0x47,
                                0x52, 0x59, 0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x01, 0x40};
    SectionHeader h = read_header_record(record);
    EXPECT_EQ(h.crc, 0x01020304u);
    EXPECT_EQ(h.len, 0x11121314u);
    EXPECT_EQ(h.magic, 0x83475259u);
    EXPECT_EQ(h.id, 0x21222324u);
    EXPECT_EQ(h.hdr_len, 0x0140u);
    EXPECT_EQ(be16(record + 16), 0x3132u);
}

TEST(HeaderRecord, WritersStoreMostSignificantByteFirst) {
    uint8_t b[6] = {};
    put_be32(b, 0xA1B2C3D4u);
    // The 16-bit value goes right behind the 32-bit one, so a writer that stores too many or too
    // few bytes spoils the comparison of all six.
    put_be16(b + 4, 0xE5F6);
    const uint8_t want[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    EXPECT_EQ(memcmp(b, want, sizeof want), 0);
}

struct TypeRow {
    uint32_t magic;
    uint32_t type;
    const char *name;  // nullptr: no known type
};

// Bit 31 only marks the extended form: 0x83475259 becomes 0x03475259, the kernel. A known type
// must match in full. 0x07475259 has the right low 24 bits and 0x01000000 the right top byte, yet
// neither is known.
TEST(SectionType, TypeComesFromMagicWithBit31Cleared) {
    const TypeRow rows[] = {
        {0x01475259, MAGIC_APP, "app"},       {0x02475259, MAGIC_UBOOT, "uboot"},
        {0x03475259, MAGIC_KERNEL, "kernel"}, {0x04475259, MAGIC_RFS, "rfs"},
        {0x05475259, MAGIC_DFT, "dft"},       {0x06475259, MAGIC_DIAGS, "diags"},
        {0x83475259, MAGIC_KERNEL, "kernel"}, {0x86475259, MAGIC_DIAGS, "diags"},
        {0x07475259, 0x07475259, nullptr},    {0x01000000, 0x01000000, nullptr},
        {0x00475259, 0x00475259, nullptr},    {0x7FFFFFFF, 0x7FFFFFFF, nullptr},
        {0xFFFFFFFF, 0x7FFFFFFF, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "magic 0x" << r.magic);
        EXPECT_EQ(section_type(r.magic), r.type);
        // The bit is cleared first, as is_known_type is asked about types and not about raw
        // magics.
        EXPECT_EQ(is_known_type(section_type(r.magic)), r.name != nullptr);
        if (r.name) {
            EXPECT_STREQ(type_name(r.type), r.name);
            EXPECT_EQ(type_from_name(r.name), r.type);
        } else {
            EXPECT_EQ(type_name(r.type), nullptr);
        }
    }
    EXPECT_EQ(MAGIC_APP & 0x00FFFFFFu, MAGIC_BASE);
    // 0 stands for "no such name". It cannot be mistaken for a result, as none of the six types is
    // 0.
    EXPECT_EQ(type_from_name("boot"), 0u);
    EXPECT_EQ(type_from_name(""), 0u);
}

// The header_len and size columns hold what is computed even when valid is false, so a wrapped sum
// appears in its wrapped form.
struct GeometryRow {
    const char *what;
    uint32_t len;
    uint32_t magic;
    uint16_t hdr_len;
    uint32_t header_len;
    uint32_t size;
    bool valid;
};

// A plain section is 16 + len bytes, an extended one hdr_len + len, in 32-bit arithmetic. It is
// valid when the sum does not wrap and is at least 4, the room its crc word needs. Checking the
// minimum alone would not do: 0xFFFFFFFF + 16 wraps to 15, which is above 4. Erased flash gives
// 0xFFFFFFFF + 0xFFFF, which wraps to 0xFFFE.
TEST(SectionGeometry, SizeAndPayloadOffsetFollowTheHeaderForm) {
    const GeometryRow rows[] = {
        {"plain len 100", 100, MAGIC_APP, 0, 16, 116, true},
        {"plain ignores bytes 18-19", 100, MAGIC_APP, 64, 16, 116, true},
        {"plain empty payload", 0, MAGIC_KERNEL, 0, 16, 16, true},
        {"extended kernel hdr_len 64", 1000, 0x83475259, 64, 64, 1064, true},
        {"extended hdr_len 20", 5, 0x81475259, 20, 20, 25, true},
        {"extended hdr_len 65535", 1, 0x81475259, 65535, 65535, 65536, true},
        {"unknown type keeps its size", 50, 0x07475259, 0, 16, 66, true},
        {"extended size exactly 4", 4, 0x81475259, 0, 0, 4, true},
        {"extended size below 4", 3, 0x81475259, 0, 0, 3, false},
        {"extended size 0", 0, 0x81475259, 0, 0, 0, false},
        {"plain largest size", 0xFFFFFFEF, MAGIC_APP, 0, 16, 0xFFFFFFFF, true},
        {"plain size wraps", 0xFFFFFFF0, MAGIC_APP, 0, 16, 0, false},
        {"plain size wraps past 4", 0xFFFFFFFF, MAGIC_APP, 0, 16, 15, false},
        {"extended size wraps", 0xFFFF0001, 0x81475259, 0xFFFF, 0xFFFF, 0, false},
        {"erased flash", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFF, 0xFFFE, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The initialiser follows the field order crc, len, magic, id, hdr_len. The crc and id
        // stay 0 because the geometry does not depend on them.
        SectionHeader h{0, r.len, r.magic, 0, r.hdr_len};
        Geometry g = section_geometry(h);
        EXPECT_EQ(g.header_len, r.header_len);
        EXPECT_EQ(g.size, r.size);
        EXPECT_EQ(g.valid, r.valid);
    }
}

// The most significant byte comes first: 0x01020A0B gives 1, 2, 10 and 11.
TEST(Version, IdIsShownAsFourDecimalBytes) {
    EXPECT_EQ(version_text(0x01020A0Bu), "1.2.10.11");
    EXPECT_EQ(version_text(0), "0.0.0.0");
    EXPECT_EQ(version_text(0xFFFFFFFFu), "255.255.255.255");
    EXPECT_EQ(version_text(0x64000001u), "100.0.0.1");
}

TEST(Version, ParsesOnlyFourNumbersFrom0To255) {
    struct Row {
        const char *text;
        bool ok;
        uint32_t id;
    };
    const Row rows[] = {
        {"1.2.10.11", true, 0x01020A0B},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"01.2.3.4", true, 0x01020304},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"256.0.0.0", false, 0},
        {"1..2.3", false, 0},
        {"1.2.3.", false, 0},
        {" 1.2.3.4", false, 0},
        {"1.2.3.4 ", false, 0},
        {"a.b.c.d", false, 0},
        {"", false, 0},
        {"1.2.3.-4", false, 0},
        {"0001.2.3.4", false, 0},
        {"1,2,3,4", false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // A refused text must leave the caller's id alone. The start value is one that no row
        // expects as a result, so both a missing and an unwanted write show.
        uint32_t id = 0xDEADBEEF;
        EXPECT_EQ(parse_version(r.text, &id), r.ok);
        EXPECT_EQ(id, r.ok ? r.id : 0xDEADBEEF);
    }
}

TEST(MakeSection, PlainSectionLayoutAndCrcRange) {
    std::vector<uint8_t> payload = pattern(100, 3);
    std::vector<uint8_t> s = make_section(MAGIC_KERNEL, 0x01020A0B, payload, 0, false);
    ASSERT_EQ(s.size(), 116u);
    EXPECT_EQ(be32(&s[4]), 100u);
    EXPECT_EQ(be32(&s[8]), MAGIC_KERNEL);
    EXPECT_EQ(be32(&s[12]), 0x01020A0Bu);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), s.begin() + 16));
    // States the covered range outright: the 112 bytes from len to the end of the 116, starting
    // from all ones. The check through section_crc alone would also pass if writer and checker
    // shared a wrong range.
    EXPECT_EQ(be32(&s[0]), gen_crc_bitwise(&s[4], 112, 0xFFFFFFFFu));
    EXPECT_TRUE(crc_holds(s));
}

// Any single changed byte, header or payload, and the crc word alone, make the section invalid.
TEST(MakeSection, EveryChangedByteBreaksTheCrc) {
    // Both header forms are tried, as the extended one has 48 more header bytes that the crc must
    // cover, filler included.
    for (uint16_t hdr_len : {uint16_t(0), uint16_t(64)}) {
        std::vector<uint8_t> s = make_section(MAGIC_KERNEL, 0x01000000, pattern(100, 9), hdr_len, false);
        ASSERT_TRUE(crc_holds(s));
        for (size_t i = 0; i < s.size(); i++) {
            std::vector<uint8_t> bad = s;
            // For the first four bytes the stored word changes and the computed crc stays; for the
            // rest it is the other way round. Either way the two no longer agree.
            bad[i] ^= 0x01;
            EXPECT_FALSE(crc_holds(bad)) << "hdr_len " << hdr_len << " byte " << i;
        }
    }
}

// The caller passes the plain type and a nonzero hdr_len; the writer sets bit 31 itself. The
// section is 64 + 300 = 364 bytes, and len counts the payload only.
TEST(MakeSection, ExtendedHeaderCarriesHdrLenAndZeroFiller) {
    std::vector<uint8_t> payload = pattern(300, 1);
    std::vector<uint8_t> s = make_section(MAGIC_KERNEL, 0x02000000, payload, 64, false);
    ASSERT_EQ(s.size(), 364u);
    SectionHeader h = read_header_record(s.data());
    EXPECT_EQ(h.magic, 0x83475259u);
    EXPECT_EQ(h.hdr_len, 64u);
    EXPECT_EQ(h.len, 300u);
    Geometry g = section_geometry(h);
    EXPECT_EQ(g.header_len, 64u);
    EXPECT_EQ(g.size, 364u);
    // Filler runs from byte 20, behind the record, to byte 63. Bytes 16-17, checked below, are
    // zero too, so the same input gives the same crc.
    EXPECT_TRUE(std::all_of(s.begin() + 20, s.begin() + 64, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(s[16], 0);
    EXPECT_EQ(s[17], 0);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), s.begin() + 64));
    EXPECT_TRUE(crc_holds(s));
}

// An extended header must hold at least the 20-byte record, so 19 is refused and 20 is the
// smallest. Refusal is an empty vector. A length of 0 is not an error: it asks for the plain form.
TEST(MakeSection, RejectsHeaderLengthBelowTheRecord) {
    EXPECT_TRUE(make_section(MAGIC_APP, 0, pattern(10, 0), 19, false).empty());
    EXPECT_FALSE(make_section(MAGIC_APP, 0, pattern(10, 0), 20, false).empty());
}

TEST(MakeSection, BootLoaderPayloadCarriesItsHeaderAtByte240) {
    for (uint16_t hdr_len : {uint16_t(0), uint16_t(32)}) {
        SCOPED_TRACE(hdr_len);
        std::vector<uint8_t> payload = pattern(256, 5);
        std::vector<uint8_t> s = make_section(MAGIC_UBOOT, 0x03040506, payload, hdr_len, true);
        // The payload begins behind whichever header was written, so the copy lies at section byte
        // 256 in the plain form and at 272 with hdr_len 32.
        uint32_t off = hdr_len ? hdr_len : 16;
        ASSERT_EQ(s.size(), off + 256u);
        const uint8_t *copy = &s[off + 240];
        EXPECT_EQ(be32(copy + 4), 256u);
        // The magic is compared with the one in the section header, so the copy carries bit 31 too
        // when the header is extended.
        EXPECT_EQ(be32(copy + 8), be32(&s[8]));
        EXPECT_EQ(be32(copy + 12), 0x03040506u);
        // everything else of the payload, the copy's crc word included, is the file's own bytes
        EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 244, s.begin() + off));
        EXPECT_TRUE(crc_holds(s));
    }
    // The copy ends at payload byte 256, so 255 bytes have no room for it and nothing is built.
    EXPECT_TRUE(make_section(MAGIC_UBOOT, 0, pattern(255, 0), 0, true).empty());
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Seen {
    WalkStep step;
    size_t offset;
    uint32_t type;
};

// Records each step, the one that ends the walk included, so the result is never empty and its
// last entry tells why and where the walk stopped.
std::vector<Seen> walk(const std::vector<uint8_t> &file) {
    std::vector<Seen> seen;
    size_t offset = 0;
    // Keeps a broken walk, one that no longer advances, from hanging the test.
    for (int guard = 0; guard < 100; guard++) {
        BundleEntry e;
        WalkStep step = walk_step(file.data(), file.size(), offset, &e);
        EXPECT_EQ(e.offset, offset);
        seen.push_back({step, offset, section_type(e.header.magic)});
        if (step != WALK_SECTION) break;
        // Moves on only after WALK_SECTION; for the other steps the size may be wrapped or run
        // past the file.
        offset += e.geometry.size;
    }
    return seen;
}

// The sizes are 64 + 1000 = 1064, 16 + 33 = 49 and 16 + 500 = 516. Sections are packed without
// padding, so the third starts at the odd offset 1113. An unknown type is stepped over by its size
// and does not end the walk.
TEST(BundleWalk, SectionsFollowEachOtherBySectionSize) {
    auto kernel = make_section(MAGIC_KERNEL, 1, pattern(1000, 1), 64, false);
    auto unknown = make_section(0x07475259, 2, pattern(33, 2), 0, false);
    auto app = make_section(MAGIC_APP, 3, pattern(500, 3), 0, false);
    auto seen = walk(join({kernel, unknown, app}));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].step, WALK_SECTION);
    EXPECT_EQ(seen[0].type, MAGIC_KERNEL);
    EXPECT_EQ(seen[1].offset, 1064u);
    EXPECT_EQ(seen[1].type, 0x07475259u);
    EXPECT_EQ(seen[2].offset, 1064u + 49u);
    EXPECT_EQ(seen[2].type, MAGIC_APP);
    EXPECT_EQ(seen[3].step, WALK_END);
    EXPECT_EQ(seen[3].offset, 1064u + 49u + 516u);
}

TEST(BundleWalk, ThirdSectionCorruptLeavesTheOthersGood) {
    auto a = make_section(MAGIC_KERNEL, 1, pattern(100, 1), 0, false);
    auto b = make_section(MAGIC_RFS, 2, pattern(200, 2), 0, false);
    auto c = make_section(MAGIC_APP, 3, pattern(300, 3), 0, false);
    auto file = join({a, b, c});
    // The first two sections take 116 + 216 bytes, so this is byte 150 of the third, in its
    // payload. Its header and size stay intact, and the walk still delivers the section.
    file[a.size() + b.size() + 150] ^= 0x80;
    size_t offset = 0;
    std::vector<bool> good;
    BundleEntry e;
    while (walk_step(file.data(), file.size(), offset, &e) == WALK_SECTION) {
        // walk_step does not judge the crc; the caller compares it for each section, so one bad
        // section says nothing about the others.
        good.push_back(section_crc(&file[offset], e.geometry.size) == e.header.crc);
        offset += e.geometry.size;
    }
    EXPECT_EQ(good, (std::vector<bool>{true, true, false}));
}

TEST(BundleWalk, WhereTheWalkStops) {
    auto app = make_section(MAGIC_APP, 1, pattern(40, 1), 0, false);
    // a complete plain section with a 3-byte payload is 19 bytes: too few for a header record
    auto tiny = make_section(MAGIC_APP, 2, pattern(3, 2), 0, false);
    ASSERT_EQ(tiny.size(), 19u);
    std::vector<uint8_t> malformed(20, 0);
    // The sum is 0 + 2, below the minimum of 4. The 20 bytes form a full header record, so the
    // walk gets as far as judging the size.
    put_be32(&malformed[4], 2);
    put_be32(&malformed[8], 0x81475259);  // extended, hdr_len 0: size 2
    std::vector<uint8_t> wraps(20, 0);
    // 0xFFFFFFF8 + 16 wraps to 8, which is above the minimum and would fit in the file; only the
    // overflow check refuses it.
    put_be32(&wraps[4], 0xFFFFFFF8u);
    put_be32(&wraps[8], MAGIC_APP);
    auto truncated = app;
    // The header still promises 56 bytes while 55 remain.
    truncated.pop_back();

    struct Row {
        const char *what;
        std::vector<uint8_t> file;
        WalkStep last;
        size_t offset;
    };
    const Row rows[] = {
        {"empty file", {}, WALK_END, 0},
        {"one section", app, WALK_END, 56},
        {"tail of 19 bytes", join({app, tiny}), WALK_PARTIAL, 56},
        {"tail of 1 byte", join({app, {0x00}}), WALK_PARTIAL, 56},
        {"size below 4", join({app, malformed}), WALK_MALFORMED, 56},
        {"size wraps", join({app, wraps}), WALK_MALFORMED, 56},
        {"section runs past the end", join({app, truncated}), WALK_TRUNCATED, 56},
        {"erased flash", std::vector<uint8_t>(64, 0xFF), WALK_MALFORMED, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        auto seen = walk(r.file);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().step, r.last);
        // The offset stays at the start of the entry that ended the walk, or at the file's end
        // when all sections were complete: 56 is one whole section of 16 + 40 bytes.
        EXPECT_EQ(seen.back().offset, r.offset);
    }
}

TEST(DisplayHeader, PrintsTheFourWordsOnlyWhenAsked) {
    // The len bytes 0, 0, 1, 0 are 0x00000100. The magic is shown as stored, with bit 31 set, not
    // as the type.
    const uint8_t header[16] = {0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 1, 0, 0x83, 0x47, 0x52, 0x59, 1, 2, 10, 11};
    testing::internal::CaptureStdout();
    display_header(header, 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    display_header(header, 1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  crc: 0xdeadbeef\n  len: 0x00000100\nmagic: 0x83475259\n   id: 0x01020a0b\n");
}

// Swapping twice gives the first value back, so one function serves both directions. The second
// value has its top bit set before and after, which would show a sign-extending shift.
TEST(Swapw, ReversesTheFourBytes) {
    EXPECT_EQ(swapw(0x01020304u), 0x04030201u);
    EXPECT_EQ(swapw(0xFF000080u), 0x800000FFu);
    EXPECT_EQ(swapw(swapw(0x12345678u)), 0x12345678u);
}

}  // namespace
