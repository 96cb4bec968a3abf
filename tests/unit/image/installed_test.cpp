// Installed headers and the same-image test, on in-memory flash partitions (support/fake_devices.h).
#include "image/installed.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "image/section.h"
#include "platform/flash.h"
#include "platform/mtd_sys.h"
#include "support/fake_devices.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The step of 31 is odd, so any 256 bytes in a row all differ and a read from a shifted offset
// shows. With seed 41, byte 0 is 41 and byte 240 is 57 (41 + 7440, modulo 256).
Bytes pattern(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 31);
    return v;
}

// A new partition holding exactly these bytes; its descriptor.
int partition_file(const Bytes &content) {
    // The counter is never set back, so no name is used twice in one run, even after TearDown has
    // reset the fake devices.
    static int count = 0;
    std::string path = "/dev/mtd-test" + std::to_string(count++);
    fake_mtd_add(path, content.size(), 0x10000).bytes = content;
    return mtd_sys_open(path.c_str(), O_RDWR);
}

// Each partition descriptor points at its own partition; the flash counts as usable.
class InstalledHeaders : public testing::Test {
   protected:
    void SetUp() override {
        saved_flash_ = theFlash;
        // TearDown puts these back by index, so the order here and the indexes 0 to 4 there must
        // change together.
        saved_fds_ = {uboot_fd, kernel_fd, rfs_fd, device_tree_fd, rescue_fd};
        // A nonzero size is what makes the flash usable; one test sets it to 0 afterwards to get
        // the other path.
        theFlash.size = 0x800000;
        theFlash.sector_size = 0x10000;
    }
    void TearDown() override {
        fake_devices_reset();
        theFlash = saved_flash_;
        uboot_fd = saved_fds_[0];
        kernel_fd = saved_fds_[1];
        rfs_fd = saved_fds_[2];
        device_tree_fd = saved_fds_[3];
        rescue_fd = saved_fds_[4];
    }
    FlashGeometry saved_flash_;
    std::vector<int> saved_fds_;
};

struct ReadRow {
    uint32_t type;
    int *fd;
    size_t offset;  // where the header lies in the partition
};

TEST_F(InstalledHeaders, EachFlashTypeIsReadFromItsPartitionAndOffset) {
    const ReadRow rows[] = {
        {MAGIC_UBOOT, &uboot_fd, 240},   {MAGIC_KERNEL, &kernel_fd, 0}, {MAGIC_RFS, &rfs_fd, 0},
        {MAGIC_DFT, &device_tree_fd, 0}, {MAGIC_DIAGS, &rescue_fd, 0},
    };
    // Every partition holds different bytes, so a header read from the wrong one or place shows.
    uint8_t seed = 1;
    // The seeds become 41, 81, 121, 161 and 201. The loop below restarts from 1 with the same step
    // to rebuild the same contents, so both loops must walk the rows in the same order.
    for (const auto &row : rows) *row.fd = partition_file(pattern(4096, seed += 40));
    seed = 1;
    for (const auto &row : rows) {
        Bytes content = pattern(4096, seed += 40);
        uint8_t header[16];
        // Neighbouring pattern bytes differ, so sixteen equal bytes left untouched by the call
        // cannot pass the comparison.
        memset(header, 0xEE, sizeof header);
        EXPECT_EQ(read_flash_image_header(row.type, header, 0), 1) << std::hex << row.type;
        EXPECT_EQ(memcmp(header, content.data() + row.offset, 16), 0) << std::hex << row.type;
    }
}

TEST_F(InstalledHeaders, NoUsableFlashGivesZerosAndStillCountsAsRead) {
    kernel_fd = partition_file(pattern(64, 3));
    // Set after the partition is opened: the descriptor is good and its first byte is 3, so zeros
    // can only come from the size check.
    theFlash.size = 0;
    uint8_t header[16];
    memset(header, 0xEE, sizeof header);
    EXPECT_EQ(read_flash_image_header(MAGIC_KERNEL, header, 0), 1);
    EXPECT_EQ(memcmp(header, Bytes(16, 0).data(), 16), 0);
}

TEST_F(InstalledHeaders, TypeOfNoKnownKindIsReportedAndNotRead) {
    // One value just above the known types, one just below, and the kernel magic with bit 31 still
    // set: the reader wants the type with that bit already cleared.
    for (uint32_t type : {0x07475259u, 0x00475259u, 0x83475259u}) {
        uint8_t header[16];
        memset(header, 0xEE, sizeof header);
        testing::internal::CaptureStdout();
        int result = read_flash_image_header(type, header, 1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 0);
        char want[64];
        // The number is printed without leading zeros, so 0x00475259 appears as 0x475259.
        snprintf(want, sizeof want, "Unknown image type 0x%x \n", type);
        EXPECT_EQ(out, want);
        // The caller's buffer is cleared even when the call fails, so it never keeps old bytes.
        EXPECT_EQ(memcmp(header, Bytes(16, 0).data(), 16), 0);
    }
}

struct MatchRow {
    const char *name;
    Bytes installed;  // the partition's content
    Bytes incoming;   // the section from the bundle
    int same;
};

// Works for plain sections only, whose header is 16 bytes. The header copy at payload byte 240
// then lies at partition byte 240, where the boot loader's header is read.
Bytes boot_loader_partition(const Bytes &section) {
    return Bytes(section.begin() + 16, section.end());  // the installer writes the payload only
}

// Takes a copy, so the caller's section stays as it was. The index is not checked and must lie
// inside the section.
Bytes with_byte(Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
}

TEST_F(InstalledHeaders, SameImageTestPerType) {
    Bytes kernel = make_section(MAGIC_KERNEL, 0x01020A0B, pattern(300, 5), 0, false);
    Bytes kernel_ext = make_section(MAGIC_KERNEL, 0x01020A0B, pattern(300, 5), 64, false);
    // Byte 3 is the last byte of the crc word. Flipping a bit, rather than storing a fixed value,
    // makes sure that it differs.
    Bytes kernel_other_crc = with_byte(kernel, 3, uint8_t(kernel[3] ^ 1));
    Bytes kernel_newer = make_section(MAGIC_KERNEL, 0x01020A0C, pattern(300, 5), 0, false);
    Bytes uboot = make_section(MAGIC_UBOOT, 0x02000001, pattern(600, 7), 0, true);
    // Another payload with the same len, magic and id in its header copy.
    Bytes uboot_rebuilt = make_section(MAGIC_UBOOT, 0x02000001, pattern(600, 99), 0, true);
    Bytes uboot_newer = make_section(MAGIC_UBOOT, 0x02000002, pattern(600, 7), 0, true);
    Bytes erased(4096, 0xFF);

    const MatchRow rows[] = {
        {"kernel over itself", kernel, kernel, 1},
        {"extended kernel over itself", kernel_ext, kernel_ext, 1},
        {"kernel differing only in crc", kernel, kernel_other_crc, 0},
        {"kernel of another version", kernel, kernel_newer, 0},
        {"kernel over erased flash", erased, kernel, 0},
        {"boot loader over itself", boot_loader_partition(uboot), uboot, 1},
        {"boot loader rebuilt with the same header", boot_loader_partition(uboot), uboot_rebuilt, 1},
        {"boot loader of another version", boot_loader_partition(uboot), uboot_newer, 0},
        {"boot loader compared at offset 0 would not match", uboot, uboot, 0},
    };
    for (const auto &row : rows) {
        // Both descriptors get the same content, so a row need not say which one is read; the type
        // in the incoming header decides. In the last row byte 240 of the partition is ordinary
        // payload, hence no match although the header at offset 0 is identical.
        for (int *fd : {&uboot_fd, &kernel_fd}) *fd = partition_file(row.installed);
        EXPECT_EQ(verifyMatchingHeaders(row.incoming.data(), 0), row.same) << row.name;
    }
}

TEST_F(InstalledHeaders, DeviceTreeRfsAndDiagnosticsCompareAllSixteenBytes) {
    for (auto [type, fd] :
         {std::pair{MAGIC_DFT, &device_tree_fd}, {MAGIC_RFS, &rfs_fd}, {MAGIC_DIAGS, &rescue_fd}}) {
        Bytes s = make_section(type, 0x05060708, pattern(100, 9), 0, false);
        *fd = partition_file(s);
        EXPECT_EQ(verifyMatchingHeaders(s.data(), 0), 1) << std::hex << type;
        // Only the top bit of the crc word changes; len, magic and id still agree. For these types
        // that is enough to make the images different, unlike for the boot loader.
        Bytes other_crc = with_byte(s, 0, uint8_t(s[0] ^ 0x80));
        EXPECT_EQ(verifyMatchingHeaders(other_crc.data(), 0), 0) << std::hex << type;
    }
}

TEST_F(InstalledHeaders, ApplicationInAMissingSlotIsNotTheSame) {
    struct stat st;
    // The application header comes from a file on the host, not from a fake partition, so the
    // expected result holds only where that file is absent.
    if (stat("/user/images/image2", &st) == 0) GTEST_SKIP() << "this host has a slot 2 file";
    Bytes app = make_section(MAGIC_APP, 0x01000000, pattern(100, 1), 0, false);
    uint8_t header[16];
    EXPECT_EQ(read_flash_image_header(MAGIC_APP, header, 2), 0);
    // A header that could not be read counts as different, not as an error of its own.
    EXPECT_EQ(verifyMatchingHeaders(app.data(), 2), 0);
}

}  // namespace
