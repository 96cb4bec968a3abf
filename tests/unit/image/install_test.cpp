// The bundle installer over bundle files on the host: the walk, the checks before a write, the answer line
// and the slot progress. The host has no flash, so every flash write fails, which is itself a path to see.
#include "image/install.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "console/line_editor.h"
#include "image/crc.h"
#include "image/installed.h"
#include "image/section.h"
#include "platform/board_paths.h"
#include "platform/flash.h"
#include "platform/flash_internal.h"
#include "platform/mtd_sys.h"
#include "support/capture.h"
#include "support/fake_devices.h"
#include "support/section_mapping.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 13);
    return v;
}

Bytes section(uint32_t type, size_t payload_len, uint8_t seed = 1, uint16_t hdr_len = 0) {
    return make_section(type, 0x01020304, pattern(payload_len, seed), hdr_len, type == MAGIC_UBOOT);
}

Bytes bundle(std::initializer_list<Bytes> sections) {
    Bytes all;
    for (const auto &s : sections) all.insert(all.end(), s.begin(), s.end());
    return all;
}

std::string write_file(const Bytes &bytes) {
    char path[] = "/tmp/install_test_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    return path;
}

struct Outcome {
    int result;
    std::string out;
};

Outcome install(const Bytes &bytes, uint8_t same = 0, int slot = 0) {
    std::string path = write_file(bytes);
    testing::internal::CaptureStdout();
    int result = install_bundle(path.c_str(), same, slot);
    std::string out = testing::internal::GetCapturedStdout();
    unlink(path.c_str());
    return {result, out};
}

std::string crc_text(const Bytes &s, size_t upto) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", gen_crc(s.data() + 4, uint32_t(upto - 4), 0xFFFFFFFFu));
    return text;
}

const char *const EXTRACTING = "\nExtracting images ... Do *NOT* power cycle the switch.\n";
const char *const NOTHING = "File processed\nERROR: No valid image found\n";

class Installer : public testing::Test {
   protected:
    void SetUp() override {
        saved_ = theFlash;
        theFlash.size = 0;
    }  // no usable flash on the host
    void TearDown() override {
        theFlash = saved_;
        fake_devices_reset();
    }
    FlashGeometry saved_;
};

TEST_F(Installer, BundleWithoutInstallableSectionsReportsNothingFound) {
    Bytes unknown = make_section(0x07475259, 1, pattern(40, 3), 0, false);
    const Bytes rows[] = {
        {},               // empty file
        Bytes(19, 0xAB),  // too short for a header record
        unknown,          // only a section of no known type
        bundle({unknown, unknown, Bytes(7, 0)}),
        section(MAGIC_KERNEL, 3),  // a whole kernel section, but only 19 bytes long
        bundle({unknown, section(MAGIC_DFT, 0)}),
    };
    for (const auto &bytes : rows) {
        Outcome r = install(bytes);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out, std::string(EXTRACTING) + NOTHING) << "bundle of " << bytes.size() << " bytes";
    }
}

TEST_F(Installer, MissingBundleReturnsZeroWithAMessage) {
    testing::internal::CaptureStdout();
    int result = install_bundle("/tmp/install_test_no_such_bundle", 0, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "Unable to open image file /tmp/install_test_no_such_bundle (err 2)\n");
}

struct LimitRow {
    const char *name;
    Bytes section;
    std::string expected;  // what follows the extracting line
};

// Each type's checksum comes before its limit, and the limit before the write: a section that passes its
// limit reaches the flash write, which fails on the host.
TEST_F(Installer, ChecksumThenLimitThenWritePerType) {
    Bytes kernel_max = section(MAGIC_KERNEL, 0x800000 - 16);
    Bytes kernel_over = section(MAGIC_KERNEL, 0x800000 - 15);
    Bytes uboot_max = section(MAGIC_UBOOT, 0x80000, 5, 64);  // its header does not count
    Bytes uboot_over = section(MAGIC_UBOOT, 0x80001);
    Bytes dft_over = section(MAGIC_DFT, 0x40000 - 15);
    Bytes rfs_over = section(MAGIC_RFS, 0xA00000 - 15);
    Bytes diags_over = section(MAGIC_DIAGS, 0xA00000 - 15);
    Bytes bad_kernel = section(MAGIC_KERNEL, 300);
    bad_kernel[200] ^= 0x01;
    Bytes bad_app = section(MAGIC_APP, 300, 9, 48);
    bad_app[20] ^= 0x80;
    Bytes bad_diags = section(MAGIC_DIAGS, 30);
    bad_diags[0] ^= 0xFF;  // the stored crc alone

    const LimitRow rows[] = {
        {"kernel at its limit", kernel_max, "Installing Kernel: kernel image update failed\n"},
        {"kernel one over", kernel_over,
         "Installing Kernel: KERNEL image is too big for flash (8388609 > 8388608)\n"},
        {"uboot at its limit", uboot_max, "Installing Boot Loader: Uboot image update failed\n"},
        {"uboot one over", uboot_over,
         "Installing Boot Loader: UBOOT image is too big for flash (524289 > 524288)\n"},
        {"dft one over", dft_over,
         "Installing Device Tree: DFT image is too big for flash (262145 > 262144)\n"},
        {"rfs one over", rfs_over,
         "Installing Root Filesystem: RFS image is too big for flash (10485761 > 10485760)\n"},
        {"diags one over", diags_over,
         "Installing Diagnostics: DIAGS image is too big for flash (10485761 > 10485760)\n"},
        {"kernel bad crc", bad_kernel,
         "Installing Kernel: Bad crc for KERNEL: " + crc_text(bad_kernel, bad_kernel.size()) +
             ", voiding download\n"},
        {"app bad crc", bad_app,
         "Installing Application: Bad crc for APPLICATION: " + crc_text(bad_app, bad_app.size()) +
             ", voiding download\n"},
        {"diags bad crc", bad_diags,
         "Installing Diagnostics: Bad crc for DIAGNOSTICS IMAGE: " + crc_text(bad_diags, bad_diags.size()) +
             ", voiding download\n"},
    };
    for (const auto &row : rows) {
        Outcome r = install(row.section);
        EXPECT_EQ(r.result, 0) << row.name;
        EXPECT_EQ(r.out, EXTRACTING + row.expected) << row.name;
    }
}

// A section the file cuts short is never installed: its type's checksum message shows the checksum over the
// bytes the file still holds.
TEST_F(Installer, SectionCutShortIsReportedWithItsChecksumMessage) {
    Bytes kernel = section(MAGIC_KERNEL, 1000);
    Bytes cut(kernel.begin(), kernel.end() - 1);
    Outcome r = install(cut);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, std::string(EXTRACTING) + "Installing Kernel: Bad crc for KERNEL: " +
                         crc_text(cut, cut.size()) + ", voiding download\n");

    // A length field that claims almost 4 GiB: reported the same way, without asking for a buffer that size.
    Bytes huge = section(MAGIC_RFS, 100);
    put_be32(&huge[4], 0xFFFFFF00u);
    r = install(huge);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, std::string(EXTRACTING) + "Installing Root Filesystem: Bad crc for RFS: " +
                         crc_text(huge, huge.size()) + ", voiding download\n");

    // Whole in its header record, cut in its payload, after a section of no known type.
    Bytes app = section(MAGIC_APP, 100);
    Bytes walk =
        bundle({make_section(0x07475259, 1, pattern(10, 2), 0, false), Bytes(app.begin(), app.begin() + 24)});
    r = install(walk);
    EXPECT_EQ(r.result, 0);
    EXPECT_NE(r.out.find("Installing Application: Bad crc for APPLICATION: "), std::string::npos) << r.out;
}

// A header whose size cannot be a section (below 4 bytes, or wrapping past 32 bits) ends the walk with a
// report instead of looping on it or reading outside the section.
TEST_F(Installer, ImpossibleSectionSizeEndsTheWalk) {
    Bytes zero_size(20, 0);  // extended, hdr_len 0, len 0: size 0
    put_be32(&zero_size[8], 0x87475259);
    Bytes wrapped(20, 0);  // plain kernel with len 0xFFFFFFF8: size wraps to 8
    put_be32(&wrapped[4], 0xFFFFFFF8);
    put_be32(&wrapped[8], MAGIC_KERNEL);

    Outcome r = install(zero_size);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, std::string(EXTRACTING) + "Bad image section header at offset 0, voiding download\n");

    r = install(bundle({make_section(0x07475259, 1, pattern(4, 2), 0, false), wrapped}));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, std::string(EXTRACTING) + "Installing Kernel: Bad crc for KERNEL: " +
                         crc_text(wrapped, 20) + ", voiding download\n");
}

// Sections of no known type are stepped over silently by their size; the section after them is found.
TEST_F(Installer, UnknownSectionsArePassedOverByTheirSize) {
    Bytes unknown = make_section(0x07475259, 1, pattern(333, 4), 0, false);
    Bytes extended_unknown = make_section(0x00475259, 1, pattern(50, 6), 100, false);
    Bytes bad_rfs = section(MAGIC_RFS, 64);
    bad_rfs[70] ^= 1;
    Outcome r = install(bundle({unknown, extended_unknown, bad_rfs, section(MAGIC_KERNEL, 10)}));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, std::string(EXTRACTING) + "Installing Root Filesystem: Bad crc for RFS: " +
                         crc_text(bad_rfs, bad_rfs.size()) + ", voiding download\n");
}

// With no flash the installed headers read as zeros: nothing counts as the same version, so the write is tried.
TEST_F(Installer, SameVersionTestAgainstUnreadableFlashWrites) {
    Outcome r = install(section(MAGIC_DFT, 100), 1, 0);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, std::string(EXTRACTING) + "Installing Device Tree: DFT image update failed\n");
}

// The kernel partition holds the installed kernel section. The same kernel again is skipped; a newer one, or
// the same one without the version check, is written.
TEST_F(Installer, SameVersionIsSkippedAndNothingCountsAsInstalled) {
    Bytes installed = section(MAGIC_KERNEL, 500, 3, 64);
    Bytes newer_section = make_section(MAGIC_KERNEL, 0x01020305, pattern(500, 3), 64, false);
    FakePartition &partition = fake_mtd_add(MTD_KERNEL_PATH, 0x20000, 0x10000);
    std::copy(installed.begin(), installed.end(), partition.bytes.begin());
    int saved_fd = kernel_fd;
    kernel_fd = mtd_sys_open(MTD_KERNEL_PATH, O_RDWR);
    captured_stdout([] { flash_set_geometry(theFlash, 0x20000, 0x10000); });

    Outcome same = install(bundle({installed, make_section(0x07475259, 1, pattern(8, 1), 0, false)}), 1, 0);
    Bytes after_same(partition.bytes.begin(), partition.bytes.begin() + installed.size());
    unsigned erases_after_same = partition.erases;
    Outcome newer = install(newer_section, 1, 0);
    Bytes after_newer(partition.bytes.begin(), partition.bytes.begin() + newer_section.size());
    Outcome unchecked = install(installed, 0, 0);
    kernel_fd = saved_fd;
    theFlash.size = 0;

    EXPECT_EQ(same.result, 0);
    EXPECT_EQ(same.out,
              std::string(EXTRACTING) +
                  "Installing Kernel: Image has same version as existing image. Skipping update...\n" +
                  NOTHING);
    EXPECT_EQ(after_same, installed);
    EXPECT_EQ(erases_after_same, 0u);
    EXPECT_EQ(newer.result, 1) << newer.out;
    EXPECT_EQ(after_newer, newer_section);
    EXPECT_EQ(unchecked.result, 1) << unchecked.out;
    EXPECT_EQ(Bytes(partition.bytes.begin(), partition.bytes.begin() + installed.size()), installed);
}

// Each flash section lands at the start of its own partition: the whole section, or the boot loader's payload
// alone. Every other byte of that partition (the rest of the last block it touches, the blocks after it) and
// every other partition keep what they held, on a flash where a write only clears bits.
TEST_F(Installer, FlashSectionLandsInItsPartitionWithTheBytesAroundItKept) {
    struct Row {
        uint32_t type;
        const char *path;
        bool payload_only;
    };
    const Row rows[] = {
        {MAGIC_KERNEL, MTD_KERNEL_PATH, false},   {MAGIC_RFS, MTD_RFS_PATH, false},
        {MAGIC_DFT, MTD_DEVICE_TREE_PATH, false}, {MAGIC_DIAGS, MTD_RESCUE_PATH, false},
        {MAGIC_UBOOT, MTD_UBOOT_PATH, true},
    };
    const char *const paths[] = {MTD_UBOOT_PATH,  MTD_UBOOT_ENV_PATH, MTD_DEVICE_TREE_PATH,
                                 MTD_KERNEL_PATH, MTD_RFS_PATH,       MTD_RESCUE_PATH};
    int saved_fds[] = {uboot_fd, uboot_env_fd, device_tree_fd, kernel_fd, rfs_fd, rescue_fd, flash_fd};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        fake_devices_reset();
        std::vector<Bytes> before;
        uint8_t seed = 7;
        for (const char *path : paths) {
            FakePartition &p = fake_mtd_add(path, 4 * 4096, 4096);
            p.bytes = pattern(p.bytes.size(), seed += 50);
            before.push_back(p.bytes);
        }
        captured_stdout([] { ASSERT_EQ(api_flash_init(), 0); });

        // 5000 bytes: all of the first erase block and part of the second.
        Bytes s = section(row.type, 5000 - 16, 9);
        Outcome r = install(s, 0, 0);
        EXPECT_EQ(r.result, 1) << r.out;
        Bytes landed = row.payload_only ? Bytes(s.begin() + 16, s.end()) : s;
        for (size_t i = 0; i < std::size(paths); i++) {
            Bytes want = before[i];
            if (strcmp(paths[i], row.path) == 0) std::copy(landed.begin(), landed.end(), want.begin());
            EXPECT_EQ(fake_mtd_partition(mtd_sys_open(paths[i], O_RDWR))->bytes, want) << paths[i];
        }
    }
    int *fds[] = {&uboot_fd, &uboot_env_fd, &device_tree_fd, &kernel_fd, &rfs_fd, &rescue_fd, &flash_fd};
    for (size_t i = 0; i < std::size(fds); i++) *fds[i] = saved_fds[i];
}

// Where the bundle cannot be mapped its sections are read into memory instead: the same output and result,
// the same slot file and the same partition contents.
TEST_F(Installer, SameOutcomeWhereTheBundleCannotBeMapped) {
    Bytes app = section(MAGIC_APP, 200000, 3);
    Bytes kernel = section(MAGIC_KERNEL, 5000, 4);
    Bytes bad_app = app;
    bad_app[100000] ^= 0x04;
    Bytes huge = section(MAGIC_RFS, 100);
    put_be32(&huge[4], 0xFFFFFF00u);
    const Bytes bundles[] = {
        bundle({kernel, app}),
        bundle({make_section(0x07475259, 1, pattern(77, 2), 0, false), app}),
        bundle({app, Bytes(kernel.begin(), kernel.end() - 7)}),
        bad_app,
        huge,
    };
    const char *const paths[] = {MTD_UBOOT_PATH,  MTD_UBOOT_ENV_PATH, MTD_DEVICE_TREE_PATH,
                                 MTD_KERNEL_PATH, MTD_RFS_PATH,       MTD_RESCUE_PATH};
    int saved_fds[] = {uboot_fd, uboot_env_fd, device_tree_fd, kernel_fd, rfs_fd, rescue_fd, flash_fd};
    std::string path = write_file({});
    for (size_t i = 0; i < std::size(bundles); i++) {
        SCOPED_TRACE("bundle " + std::to_string(i));
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(fwrite(bundles[i].data(), 1, bundles[i].size(), f), bundles[i].size());
        fclose(f);
        struct Seen {
            int result;
            std::string out;
            Bytes slot, kernel;
        } seen[2];
        for (bool allowed : {true, false}) {
            SectionMapping mapping(allowed);
            fake_devices_reset();
            for (const char *p : paths) fake_mtd_add(p, 4 * 4096, 4096);
            captured_stdout([] { ASSERT_EQ(api_flash_init(), 0); });
            char dir[] = "/tmp/install_test_XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            Seen &s = seen[allowed];
            s.out = captured_stdout(
                [&] { s.result = install_open_bundle(File(fopen(path.c_str(), "r")), 0, 2, dir); });
            std::string slot_path = slot_file_path(dir, 2);
            if (FILE *slot = fopen(slot_path.c_str(), "rb")) {
                uint8_t chunk[65536];
                size_t n;
                while ((n = fread(chunk, 1, sizeof chunk, slot)) > 0)
                    s.slot.insert(s.slot.end(), chunk, chunk + n);
                fclose(slot);
                unlink(slot_path.c_str());
            }
            rmdir(dir);
            s.kernel = fake_mtd_partition(kernel_fd)->bytes;
        }
        // The first two bundles install whole: the application into slot 2 (and the kernel).
        if (i < 2) {
            EXPECT_EQ(seen[1].result, 1) << seen[1].out;
            EXPECT_TRUE(seen[1].slot == app);
        }
        EXPECT_EQ(seen[0].result, seen[1].result);
        EXPECT_EQ(seen[0].out, seen[1].out);
        EXPECT_TRUE(seen[0].slot == seen[1].slot);
        EXPECT_TRUE(seen[0].kernel == seen[1].kernel);
    }
    unlink(path.c_str());
    int *fds[] = {&uboot_fd, &uboot_env_fd, &device_tree_fd, &kernel_fd, &rfs_fd, &rescue_fd, &flash_fd};
    for (size_t i = 0; i < std::size(fds); i++) *fds[i] = saved_fds[i];
}

struct PercentRow {
    uint32_t written, size;
    int percent;
};

TEST(SlotWritePercent, WholePercentWithoutOverflow) {
    const PercentRow rows[] = {
        {65536, 100u << 20, 0},
        {1u << 20, 100u << 20, 1},
        {50u << 20, 100u << 20, 50},
        {100u << 20, 100u << 20, 100},
        {0x80000000u, 0xFFFFFFFFu, 50},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 100},
        {42949673u, 0xFFFFFFFFu, 1},
        {16, 16, 100},
        {0, 0, 100},
    };
    for (const auto &row : rows)
        EXPECT_EQ(slot_write_percent(row.written, row.size), row.percent) << row.written << "/" << row.size;
}

TEST(SlotWritePercent, RisesToHundredOverALargeSectionInPieces) {
    for (uint32_t size : {100u << 20, 0xFFFFFFF0u}) {
        int last = -1;
        uint32_t written = 0;
        while (written < size) {
            written += size - written < 65536 ? size - written : 65536;
            int p = slot_write_percent(written, size);
            ASSERT_GE(p, last);
            ASSERT_LE(p, 100);
            last = p;
        }
        EXPECT_EQ(last, 100);
    }
}

// The slot answer is one line read straight from descriptor 0; what follows the line stays for later reads.
class AnswerLine : public testing::Test {
   protected:
    void feed(const std::string &text) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], text.data(), text.size()), ssize_t(text.size()));
        close(p[1]);
        saved_ = dup(0);
        dup2(p[0], 0);
        close(p[0]);
    }
    std::string rest() {
        std::string left;
        char c;
        while (read(0, &c, 1) == 1) left += c;
        return left;
    }
    void TearDown() override {
        if (saved_ >= 0) dup2(saved_, 0), close(saved_);
    }
    int saved_ = -1;
};

struct AnswerRow {
    const char *input;
    bool got;
    const char *line;
    const char *left;
};

TEST_F(AnswerLine, OneLineOfAtMost31Characters) {
    const AnswerRow rows[] = {
        {"2\nR", true, "2", "R"},
        {"\n", true, "", ""},
        {"1 please\n2\n", true, "1 please", "2\n"},
        {"abcdefghijklmnopqrstuvwxyz0123456789\nq", true, "abcdefghijklmnopqrstuvwxyz01234", "q"},
        {"2", true, "2", ""},
        {"", false, "", ""},
    };
    for (const auto &row : rows) {
        feed(row.input);
        char buf[32];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(read_console_line(buf, sizeof buf), row.got) << row.input;
        EXPECT_STREQ(buf, row.line) << row.input;
        EXPECT_EQ(rest(), row.left) << row.input;
        TearDown();
        saved_ = -1;
    }
}

}  // namespace
