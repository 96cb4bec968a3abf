// The slot scan, the section checksum and the payload copy, over files built with the section writer.
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

#ifdef FENIX_HAVE_ZLIB
#include <zlib.h>
#endif

#include "boot/extract.h"
#include "image/section.h"
#include "platform/file.h"
#include "support/section_mapping.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The step of 7 is odd, so the bytes run through all 256 values before they repeat, and different
// seeds start at different places: pattern(3, 250) is 250, 1, 8. A payload copied from the wrong
// section or the wrong offset therefore does not compare equal by accident.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + seed);
    return b;
}

// With hdr_len 0 the section gets the plain 16-byte header. Any other value used here gives an
// extended header of that length, and the magic then carries MAGIC_EXTENDED. The fixed id word
// matters only because the checksum covers it.
Bytes section(uint32_t type, const Bytes &payload, uint16_t hdr_len = 0) {
    return make_section(type, 0x01020304, payload, hdr_len, false);
}

// Parts are joined without padding, so a section starts at the sum of the sizes before it; the
// expected offsets below rely on that.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A header record made by hand, for sizes the section writer would refuse.
Bytes raw_record(uint32_t len, uint32_t magic, uint16_t hdr_len) {
    // The checksum and the id stay 0, so a record made here is good for steering the scan, not for
    // passing the check. The caller must set MAGIC_EXTENDED itself if hdr_len is to count.
    Bytes r(HEADER_RECORD_LEN, 0);
    put_be32(&r[4], len);
    put_be32(&r[8], magic);
    put_be16(&r[18], hdr_len);
    return r;
}

// The rewind is needed twice over: stdio requires a reposition between writing and reading one
// stream, and the scan starts from wherever the file stands. The temporary file disappears when
// the File closes it.
File file_with(const Bytes &content) {
    File f(tmpfile());
    if (!content.empty()) fwrite(content.data(), 1, content.size(), f.get());
    rewind(f.get());
    return f;
}

Bytes contents(FILE *f) {
    fflush(f);
    rewind(f);
    Bytes out;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    return out;
}

// CheckCrc returns 0 for a match and 1 for a mismatch. The range starts at byte 4, behind the
// stored checksum, so here it covers 1012 of the 1016 bytes.
TEST(CheckCrc, AcceptsTheSectionWriterAndRejectsOneFlippedBit) {
    Bytes s = section(MAGIC_APP, pattern(1000, 3));
    EXPECT_EQ(CheckCrc(&s[4], uint32_t(s.size() - 4), be32(&s[0])), 0);
    s[500] ^= 0x10;
    EXPECT_EQ(CheckCrc(&s[4], uint32_t(s.size() - 4), be32(&s[0])), 1);
}

#ifdef FENIX_HAVE_ZLIB
// The section checksum is zlib's CRC-32 without its final inversion.
TEST(CheckCrc, AgreesWithZlib) {
    // The sizes take in no data at all, where zlib gives 0 and the expected value is 0xFFFFFFFF,
    // and both sides of an 8-byte boundary.
    for (size_t n : {0, 1, 7, 8, 9, 4096, 100003}) {
        Bytes data = pattern(n, uint8_t(n));
        uint32_t expected = ~uint32_t(crc32(0, data.data(), uInt(n)));
        EXPECT_EQ(CheckCrc(data.data(), uint32_t(n), expected), 0) << n << " bytes";
        // The same data against a checksum one bit off, so a CheckCrc that accepted everything
        // would fail here.
        EXPECT_EQ(CheckCrc(data.data(), uint32_t(n), expected ^ 1), 1) << n << " bytes";
    }
}
#endif

struct ScanCase {
    const char *name;
    Bytes file;
    int found;
    // Compared only when found is 1; the rows without a find carry a 0 that means nothing.
    long offset;     // where the file stands after a successful scan
    uint32_t magic;  // magic of the record left in the header buffer
};

// The offsets follow from header plus payload: the boot loader section takes 16 + 400 = 416 bytes
// and the extended kernel section 32 + 100 = 132, so the application behind both starts at 548. In
// the row with the extended size, 0xFFFFFFFF + 0x40 wraps to 0x3F, a small step that looks
// plausible and would land inside the application; the scan has to stop instead.
std::vector<ScanCase> scan_cases() {
    Bytes app = section(MAGIC_APP, pattern(300, 1));
    Bytes diags = section(MAGIC_DIAGS, pattern(200, 2));
    Bytes uboot = section(MAGIC_UBOOT, pattern(400, 3));
    Bytes kernel32 = section(MAGIC_KERNEL, pattern(100, 4), 32);
    Bytes app32 = section(MAGIC_APP, pattern(64, 5), 32);
    return {
        {"application first", app, 1, 0, MAGIC_APP},
        {"boot loader skipped by its size", concat({uboot, app}), 1, long(uboot.size()), MAGIC_APP},
        {"extended header skipped by hdr_len plus len", concat({kernel32, uboot, app}), 1,
         long(kernel32.size() + uboot.size()), MAGIC_APP},
        {"extended application header", concat({uboot, app32}), 1, long(uboot.size()),
         MAGIC_APP | MAGIC_EXTENDED},
        {"diagnostics before application", concat({diags, app}), 1, 0, MAGIC_DIAGS},
        {"empty file", {}, 0, 0, 0},
        {"shorter than one record", Bytes(10, 0x55), 0, 0, 0},
        {"only other types", concat({uboot, kernel32}), 0, 0, MAGIC_KERNEL | MAGIC_EXTENDED},
        {"erased flash", Bytes(4096, 0xFF), 0, 0, 0xFFFFFFFF},
        // hdr_len and len both 0 would leave the scan where it is.
        {"zero-size extended section", concat({raw_record(0, MAGIC_UBOOT | MAGIC_EXTENDED, 0), app}), 0, 0,
         MAGIC_UBOOT | MAGIC_EXTENDED},
        // 0xFFFFFFF0 + 16 wraps to 0 in 32 bits.
        {"size wrapping to zero", concat({raw_record(0xFFFFFFF0, MAGIC_UBOOT, 0), app}), 0, 0, MAGIC_UBOOT},
        {"extended size wrapping", concat({raw_record(0xFFFFFFFF, MAGIC_RFS | MAGIC_EXTENDED, 0x40), app}), 0,
         0, MAGIC_RFS | MAGIC_EXTENDED},
        {"section reaching past the end", concat({raw_record(1000000, MAGIC_KERNEL, 0), app}), 0, 0,
         MAGIC_KERNEL},
        {"application cut short is still found", Bytes(app.begin(), app.begin() + 40), 1, 0, MAGIC_APP},
    };
}

TEST(ParseImage, ScansToTheFirstApplicationOrDiagnosticsSection) {
    for (const ScanCase &c : scan_cases()) {
        SCOPED_TRACE(c.name);
        File f = file_with(c.file);
        // Zeroed for each case, so a magic of 0 afterwards shows that no complete record was read.
        uint8_t header[HEADER_RECORD_LEN] = {};
        EXPECT_EQ(parse_image(f.get(), header), c.found);
        EXPECT_EQ(be32(header + 8), c.magic);
        if (c.found) {
            // The scan has read the record by now, yet the file must stand at the section's first
            // byte, because the checksum and the copy need the section from its start.
            EXPECT_EQ(ftell(f.get()), c.offset);
            EXPECT_EQ(0, memcmp(header, &c.file[size_t(c.offset)], HEADER_RECORD_LEN));
        }
    }
}

// Whatever the headers say, the scan ends: random files of random records.
TEST(ParseImage, EndsOnAnyHeaders) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(12345);
    const uint32_t types[] = {MAGIC_UBOOT, MAGIC_KERNEL, MAGIC_RFS, MAGIC_DFT, 0, 0x7FFFFFFF};
    for (int round = 0; round < 2000; round++) {
        Bytes file;
        int records = 1 + int(rng() % 6);
        for (int i = 0; i < records; i++) {
            uint32_t magic = types[rng() % 6] | ((rng() & 1) ? MAGIC_EXTENDED : 0);
            // Half the lengths are below 64, so the next step often lands inside the file, perhaps
            // in the middle of a record; the other half span 32 bits and mostly overshoot or wrap.
            uint32_t len = (rng() & 1) ? rng() % 64 : rng();
            Bytes r = raw_record(len, magic, uint16_t(rng() % 48));
            file.insert(file.end(), r.begin(), r.end());
        }
        File f = file_with(file);
        uint8_t header[HEADER_RECORD_LEN] = {};
        // None of the types is an application or diagnostics, so the right answer is nothing
        // found; a scan that stood still would hang the test here.
        EXPECT_EQ(parse_image(f.get(), header), 0);
    }
}

struct CopyCase {
    const char *name;
    Bytes file;
    PayloadResult result;
    uint32_t type;
    Bytes archive;
};

// Once an application or diagnostics header is found, the verdict on that section is final: the
// tiny record is followed by an intact application, and the result is still PAYLOAD_BAD_CRC. The
// scan does not go on to look for a better one.
std::vector<CopyCase> copy_cases() {
    Bytes payload = pattern(5000, 9);
    Bytes app = section(MAGIC_APP, payload);
    Bytes app32 = section(MAGIC_APP, payload, 32);
    Bytes diags = section(MAGIC_DIAGS, pattern(700, 8));
    Bytes uboot = section(MAGIC_UBOOT, pattern(256, 7));
    Bytes corrupt = app;
    corrupt[16 + 4999] ^= 0x01;  // last payload byte
    Bytes bad_header = app;
    bad_header[13] ^= 0x01;  // the id word is covered too
    // The header still claims 5016 bytes, but the file holds 5015.
    Bytes cut(app.begin(), app.end() - 1);
    Bytes tiny = raw_record(2, MAGIC_APP | MAGIC_EXTENDED, 0);  // a whole section of 2 bytes: no room for crc
    return {
        {"plain header", app, PAYLOAD_WRITTEN, MAGIC_APP, payload},
        {"extended header of 32 bytes", app32, PAYLOAD_WRITTEN, MAGIC_APP, payload},
        {"after a boot loader section", concat({uboot, app, diags}), PAYLOAD_WRITTEN, MAGIC_APP, payload},
        {"diagnostics first", concat({diags, app}), PAYLOAD_WRITTEN, MAGIC_DIAGS, pattern(700, 8)},
        {"corrupt payload", corrupt, PAYLOAD_BAD_CRC, MAGIC_APP, {}},
        {"corrupt header word", bad_header, PAYLOAD_BAD_CRC, MAGIC_APP, {}},
        {"cut short by the end of the file", cut, PAYLOAD_BAD_CRC, MAGIC_APP, {}},
        {"too small to hold its crc", concat({tiny, app}), PAYLOAD_BAD_CRC, MAGIC_APP, {}},
        {"length beyond any memory", raw_record(0xFFFFFF00, MAGIC_APP, 0), PAYLOAD_BAD_CRC, MAGIC_APP, {}},
        {"no section", uboot, PAYLOAD_NO_SECTION, 0, {}},
    };
}

TEST(CopyAppPayload, WritesThePayloadOnlyWhenTheSectionChecksOut) {
    for (const CopyCase &c : copy_cases()) {
        SCOPED_TRACE(c.name);
        File source = file_with(c.file);
        File archive(tmpfile());
        PayloadCopy copy = copy_app_payload(source.get(), archive.get());
        EXPECT_EQ(copy.result, c.result);
        EXPECT_EQ(copy.type, c.type);
        // For each failing case the expected archive is empty, so this also proves that nothing is
        // written before the checksum has passed.
        EXPECT_TRUE(contents(archive.get()) == c.archive);
    }
}

// Where the slot file cannot be mapped the section is read into memory instead, with the same results.
TEST(CopyAppPayload, SameResultsWhereTheSlotFileCannotBeMapped) {
    // A named object lives to the end of the test, so it is in place for every copy in the loop.
    SectionMapping refused(false);
    for (const CopyCase &c : copy_cases()) {
        SCOPED_TRACE(c.name);
        File source = file_with(c.file);
        File archive(tmpfile());
        PayloadCopy copy = copy_app_payload(source.get(), archive.get());
        EXPECT_EQ(copy.result, c.result);
        EXPECT_EQ(copy.type, c.type);
        EXPECT_TRUE(contents(archive.get()) == c.archive);
    }
}

// An archive that cannot take the payload (a full /tmp; /dev/full here) is reported on standard error; the
// extraction still counts the section as found and checked, so the boot goes on as it would.
TEST(CopyAppPayload, ArchiveThatCannotBeWrittenIsReported) {
    // A payload this large exceeds the usual stdio buffer, so the device refuses data during the
    // copy and not only at close.
    Bytes app = section(MAGIC_APP, pattern(70000, 3));
    struct Row {
        const char *archive;
        const char *err;
    };
    // The second row is the control: the same section into a working archive must print nothing.
    for (const Row &row : {Row{"/dev/full", "Failed to write application archive.\n"}, Row{nullptr, ""}}) {
        SCOPED_TRACE(row.archive ? row.archive : "tmpfile");
        File source = file_with(app);
        File archive(row.archive ? fopen(row.archive, "wb") : tmpfile());
        ASSERT_TRUE(archive);
        testing::internal::CaptureStderr();
        PayloadCopy copy = copy_app_payload(source.get(), archive.get());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
        // The result speaks for the section's check alone, so a caller cannot learn from it that
        // the archive is incomplete.
        EXPECT_EQ(copy.result, PAYLOAD_WRITTEN);
    }
}

// The failure message shows the magic word of the last record the scan read.
TEST(CopyAppPayload, ReportsTheLastMagicRead) {
    // Both sections are stepped over, 80 bytes and then 88, and the file ends there, so the second
    // record's magic is the one left to report, its extended bit included.
    Bytes file = concat({section(MAGIC_UBOOT, pattern(64, 1)), section(MAGIC_RFS, pattern(64, 2), 24)});
    File source = file_with(file);
    File archive(tmpfile());
    PayloadCopy copy = copy_app_payload(source.get(), archive.get());
    EXPECT_EQ(copy.result, PAYLOAD_NO_SECTION);
    EXPECT_EQ(copy.magic, MAGIC_RFS | MAGIC_EXTENDED);
}

}  // namespace
