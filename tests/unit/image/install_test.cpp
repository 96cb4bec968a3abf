// The bundle installer over bundle files on the host: the walk, the checks before a write, the answer line
// and the slot progress. The host has no flash, so every flash write fails, which is itself a path to see.
#include "image/install.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "console/line_editor.h"
#include "image/crc.h"
#include "image/installed.h"
#include "image/section.h"
#include "platform/board_paths.h"
#include "platform/flash.h"
#include "platform/flash_internal.h"
#include "platform/i2c.h"
#include "platform/mtd_sys.h"
#include "support/capture.h"
#include "support/fake_devices.h"
#include "support/fake_files.h"
#include "support/scratch_dir.h"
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
            ScratchDir scratch;
            const char *dir = scratch.path().c_str();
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

// The slot write, with the slot files in a scratch directory of the test's own. Its file system calls go
// through support/fake_files.cpp: carried out on the real files, recorded in order, and failed where a row
// says. The application section takes four pieces: three of 64 KiB and one of 5000 bytes.
class SlotWrite : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        images_ = dir_ + "/images";
        start_devices();
    }
    void start_devices() {
        fake_devices_reset();
        fake_files_reset();
        fake_i2c_present = true;  // the selected-image byte shows whether the slot was recorded
        ASSERT_EQ(api_i2c_init(), 0);
    }
    void TearDown() override {
        api_i2c_close();
        fake_devices_reset();
        fake_files_reset();
    }

    // An empty scratch directory and an erased EEPROM again, between the rows of a table.
    void fresh_start() {
        TearDown();
        scratch_.empty();
        start_devices();
    }

    std::string slot(int n) const { return images_ + "/image" + std::to_string(n); }
    std::string fresh(int n) const { return slot(n) + ".new"; }

    void put(const std::string &path, const Bytes &bytes) {
        mkdir(images_.c_str(), 0755);
        File f(fopen(path.c_str(), "wb"));
        ASSERT_TRUE(f);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f.get()), bytes.size());
    }
    static std::optional<Bytes> contents(const std::string &path) {
        File f(fopen(path.c_str(), "rb"));
        if (!f) return std::nullopt;
        Bytes bytes;
        for (int c; (c = fgetc(f.get())) != EOF;) bytes.push_back(uint8_t(c));
        return bytes;
    }

    // The installer on a bundle holding `bytes`, the faults armed first; what it printed after the
    // extracting line, and its result.
    Outcome run(const Bytes &bytes, std::vector<FakeFileFault> faults = {}, uint8_t same = 0, int slot = 1) {
        std::string path = dir_ + "/bundle";
        put(path, bytes);
        File bundle(fopen(path.c_str(), "r"));
        fake_file_calls.clear();
        fake_file_faults = std::move(faults);
        int result = -1;
        std::string out = captured_stdout(
            [&] { result = install_open_bundle(std::move(bundle), same, slot, images_.c_str()); });
        EXPECT_EQ(out.rfind(EXTRACTING, 0), 0u) << out;
        return {result, out.substr(strlen(EXTRACTING))};
    }

    // The calls the installer made, one line each, with the paths below the scratch directory.
    std::vector<std::string> calls() const {
        static const char *const names[] = {"open", "write", "fsync", "close", "rename", "unlink"};
        std::vector<std::string> lines;
        auto local = [&](const std::string &p) {
            return p.rfind(dir_ + "/", 0) == 0 ? p.substr(dir_.size() + 1) : p;
        };
        for (const FakeFileCall &c : fake_file_calls) {
            std::string line = std::string(names[int(c.op)]) + " " + local(c.path);
            if (c.op == FakeFileOp::rename) line += " " + local(c.to);
            if (c.op == FakeFileOp::write) line += " " + std::to_string(c.result);
            if (c.result < 0) line += " fails " + std::to_string(c.error);
            lines.push_back(line);
        }
        return lines;
    }

    uint8_t selected() const { return fake_eeprom[VPD_SELECTED_IMAGE]; }

    ScratchDir scratch_;
    std::string dir_, images_;
    const Bytes app_ = section(MAGIC_APP, 3 * 65536 + 5000 - 16, 21);
    const Bytes old_ = section(MAGIC_APP, 70000, 99);
};

const char *const INSTALLING_1 = "Installing Application: Installing image as image1: ";
// The progress after each of the four pieces of SlotWrite's section (201608 bytes).
const char *const PIECE[] = {"\b\b\b\b032%", "\b\b\b\b065%", "\b\b\b\b097%", "\b\b\b\b100%"};
const std::string ALL_PIECES = std::string(PIECE[0]) + PIECE[1] + PIECE[2] + PIECE[3] + "\b\b\b\b100%\n";
const char *const SUCCEEDED_1 = "\nImage1 updated succeeded\nFile processed\n";

std::string first_pieces(unsigned n) {
    std::string text;
    for (unsigned k = 0; k < n; k++) text += PIECE[k];
    return text;
}

// The whole section goes into image1.new, which is flushed, closed and renamed over image1; then the
// directory is flushed, and slot 1 is recorded as the selected image.
TEST_F(SlotWrite, NewImageTakesTheSlotsPlaceOnceItIsOnTheFlash) {
    put(slot(1), old_);
    Outcome r = run(app_);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, INSTALLING_1 + std::string("    ") + ALL_PIECES + SUCCEEDED_1);
    EXPECT_EQ(contents(slot(1)), app_);
    EXPECT_FALSE(contents(fresh(1)));
    EXPECT_EQ(selected(), 1);
    const std::vector<std::string> expected = {
        "unlink images/image1.new fails 2",
        "unlink images/image2.new fails 2",
        "open images/image1.new",
        "write images/image1.new 65536",
        "write images/image1.new 65536",
        "write images/image1.new 65536",
        "write images/image1.new 5000",
        "fsync images/image1.new",
        "close images/image1.new",
        "rename images/image1.new images/image1",
        "open images",
        "fsync images",
        "close images",
    };
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(fake_files_open_count(), 0u);
}

// A slot that held nothing, in a directory the installer has to create; an interrupted write or flush is
// made again; a file system with no directory data to flush (EINVAL) does not fail the install.
TEST_F(SlotWrite, NewImageIntoAnEmptySlotAndCallsThatAreRetried) {
    const std::vector<FakeFileFault> rows[] = {
        {},
        {{FakeFileOp::write, 2, EINTR}},
        {{FakeFileOp::fsync, 1, EINTR}},
        {{FakeFileOp::fsync, 2, EINVAL}},
    };
    for (const auto &faults : rows) {
        SCOPED_TRACE(testing::Message()
                     << faults.size() << " fault(s), first on call " << (faults.empty() ? 0 : faults[0].nth));
        fresh_start();
        Outcome r = run(app_, faults, 0, 2);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.out, "Installing Application: Installing image as image2:     " + ALL_PIECES +
                             "\nImage2 updated succeeded\nFile processed\n");
        EXPECT_EQ(contents(slot(2)), app_);
        EXPECT_FALSE(contents(fresh(2)));
        EXPECT_FALSE(contents(slot(1)));
        EXPECT_EQ(selected(), 2);
    }
}

struct StepFailureRow {
    const char *step;
    FakeFileFault fault;
    std::string shown;  // what follows INSTALLING_1
};

// A failure at any step before the rename leaves the slot file as it was (or no slot file when there was
// none), removes image1.new, reports the step's error number, and records nothing.
TEST_F(SlotWrite, FailureBeforeTheRenameLeavesTheSlotFileAsItWas) {
    const std::string failed = "Image1 update failed (err 5)\n";
    const StepFailureRow rows[] = {
        {"create", {FakeFileOp::open, 1, EACCES}, "Image1 update failed (err 13)\n"},
        {"piece 1", {FakeFileOp::write, 1, EIO}, "    " + failed},
        {"piece 2", {FakeFileOp::write, 2, EIO}, "    " + first_pieces(1) + failed},
        {"piece 3", {FakeFileOp::write, 3, EIO}, "    " + first_pieces(2) + failed},
        {"piece 4", {FakeFileOp::write, 4, EIO}, "    " + first_pieces(3) + failed},
        {"piece 3 taken in part", {FakeFileOp::write, 3, EIO, 1000}, "    " + first_pieces(2) + failed},
        {"flush", {FakeFileOp::fsync, 1, EIO}, "    " + ALL_PIECES + failed},
        {"close", {FakeFileOp::close, 1, EIO}, "    " + ALL_PIECES + failed},
        {"rename", {FakeFileOp::rename, 1, EIO}, "    " + ALL_PIECES + failed},
    };
    for (const StepFailureRow &row : rows) {
        for (bool had_slot : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << row.step << (had_slot ? ", over an old image" : ", empty slot"));
            fresh_start();
            if (had_slot) put(slot(1), old_);
            Outcome r = run(bundle({app_, section(MAGIC_KERNEL, 100)}), {row.fault});
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.out, INSTALLING_1 + row.shown);  // nothing after the failed section is looked at
            if (had_slot)
                EXPECT_EQ(contents(slot(1)), old_);
            else
                EXPECT_FALSE(contents(slot(1)));
            EXPECT_FALSE(contents(fresh(1)));
            EXPECT_EQ(selected(), 0xFF);
            EXPECT_EQ(fake_files_open_count(), 0u);
        }
    }
}

// After the rename the slot file is the new image, but the rename is not known to be on the flash until the
// directory is: a failure to flush it is reported, and the slot is not recorded as selected.
TEST_F(SlotWrite, DirectoryThatCannotBeFlushedFailsTheInstallAfterTheRename) {
    const FakeFileFault rows[] = {{FakeFileOp::open, 2, EIO}, {FakeFileOp::fsync, 2, EIO}};
    for (const FakeFileFault &fault : rows) {
        SCOPED_TRACE(fault.op == FakeFileOp::open ? "open" : "fsync");
        fresh_start();
        put(slot(1), old_);
        Outcome r = run(app_, {fault});
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out, INSTALLING_1 + std::string("    ") + ALL_PIECES + "Image1 update failed (err 5)\n");
        EXPECT_EQ(contents(slot(1)), app_);
        EXPECT_FALSE(contents(fresh(1)));
        EXPECT_EQ(selected(), 0xFF);
        EXPECT_EQ(fake_files_open_count(), 0u);
    }
}

struct NoRoomRow {
    const char *step;
    std::vector<FakeFileFault> faults;
    std::string shown;  // what follows INSTALLING_1
};

// No room for image1.new beside the old image1: image1.new goes and image1 is rewritten in place, as a slot
// write always was, so an update that fits without a second copy still fits. The display starts again
// from the first piece on the same line (on a new one when the failed attempt had ended its line).
TEST_F(SlotWrite, NoRoomBesideTheOldImageRewritesTheSlotInPlace) {
    const NoRoomRow rows[] = {
        {"create", {{FakeFileOp::open, 1, ENOSPC}}, "    " + ALL_PIECES},
        {"piece 1", {{FakeFileOp::write, 1, ENOSPC}}, "    " + ALL_PIECES},
        {"piece 2 taken in part",
         {{FakeFileOp::write, 2, ENOSPC, 4096}},
         "    " + first_pieces(1) + ALL_PIECES},
        {"piece 4", {{FakeFileOp::write, 4, ENOSPC}}, "    " + first_pieces(3) + ALL_PIECES},
        {"flush", {{FakeFileOp::fsync, 1, ENOSPC}}, "    " + ALL_PIECES + "    " + ALL_PIECES},
        {"rename", {{FakeFileOp::rename, 1, ENOSPC}}, "    " + ALL_PIECES + "    " + ALL_PIECES},
    };
    for (const NoRoomRow &row : rows) {
        SCOPED_TRACE(row.step);
        fresh_start();
        put(slot(1), old_);
        Outcome r = run(app_, row.faults);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.out, INSTALLING_1 + row.shown + SUCCEEDED_1);
        EXPECT_EQ(contents(slot(1)), app_);
        EXPECT_FALSE(contents(fresh(1)));
        EXPECT_EQ(selected(), 1);
        // The in-place write is the last thing done: the partial image1.new is removed before it.
        std::vector<std::string> c = calls();
        ASSERT_GE(c.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(c.end() - 3, c.end()),
                  (std::vector<std::string>{"write images/image1 5000", "fsync images/image1",
                                            "close images/image1"}));
        size_t unlinked = 0, in_place = 0;
        for (size_t i = 0; i < c.size(); i++) {
            if (c[i].rfind("unlink images/image1.new", 0) == 0) unlinked = i;
            if (c[i] == "open images/image1") in_place = i;
        }
        EXPECT_LT(unlinked, in_place);
        EXPECT_EQ(std::count(c.begin(), c.end(), "rename images/image1.new images/image1"), 0);
        EXPECT_EQ(fake_files_open_count(), 0u);
    }
}

// The in-place write is the old slot write, with its old weakness: when it fails too, the slot file is left
// as far as it was written.
TEST_F(SlotWrite, InPlaceWriteThatFailsLeavesAPartlyWrittenSlotFile) {
    put(slot(1), old_);
    // ENOSPC at image1.new's second piece; the in-place write fails at its own second piece (write 4).
    Outcome r = run(app_, {{FakeFileOp::write, 2, ENOSPC}, {FakeFileOp::write, 4, EIO}});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, INSTALLING_1 + std::string("    ") + first_pieces(1) + first_pieces(1) +
                         "Image1 update failed (err 5)\n");
    EXPECT_EQ(contents(slot(1)), Bytes(app_.begin(), app_.begin() + 65536));
    EXPECT_FALSE(contents(fresh(1)));
    EXPECT_EQ(selected(), 0xFF);
}

// With no slot file to rewrite, a lack of room is a failed write like any other.
TEST_F(SlotWrite, NoRoomAndNoSlotFileFails) {
    Outcome r = run(app_, {{FakeFileOp::write, 2, ENOSPC, 1000}});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out,
              INSTALLING_1 + std::string("    ") + first_pieces(1) + "Image1 update failed (err 28)\n");
    EXPECT_FALSE(contents(slot(1)));
    EXPECT_FALSE(contents(fresh(1)));
    EXPECT_EQ(selected(), 0xFF);
}

// A ".new" file left by a power cut is no slot: the installed-header reader does not see it (so the same
// section there does not count as installed), and the next slot write removes it, and the other slot's
// too, before it writes.
TEST_F(SlotWrite, StaleNewFilesAreNeverReadAndAreRemovedBeforeTheWrite) {
    put(fresh(1), app_);
    put(fresh(2), Bytes(300000, 0x5A));
    put(slot(2), old_);
    uint8_t header[16];
    EXPECT_EQ(read_installed_header(MAGIC_APP, header, 1, images_.c_str()), 0);

    Outcome r = run(app_, {}, 1);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, INSTALLING_1 + std::string("    ") + ALL_PIECES + SUCCEEDED_1);
    EXPECT_EQ(contents(slot(1)), app_);
    EXPECT_FALSE(contents(fresh(1)));
    EXPECT_FALSE(contents(fresh(2)));
    EXPECT_EQ(contents(slot(2)), old_);
    std::vector<std::string> c = calls();
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + 3),
              (std::vector<std::string>{"unlink images/image1.new", "unlink images/image2.new",
                                        "open images/image1.new"}));
}

}  // namespace
