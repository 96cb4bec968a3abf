// The rescue partition's section on the in-memory flash: read whole and checked when it fits the partition,
// refused before it is read (and before memory is taken for it) when its header claims more than the
// partition holds.
#include "boot/rescue_image.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "image/section.h"
#include "platform/board_paths.h"
#include "platform/flash.h"
#include "platform/flash_internal.h"
#include "platform/mtd_sys.h"
#include "support/capture.h"
#include "support/fake_devices.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t PARTITION = 0x40000;
constexpr uint32_t ERASE = 0x10000;

class RescueSectionRead : public testing::Test {
   protected:
    void SetUp() override {
        saved_flash_ = theFlash;
        saved_fd_ = rescue_fd;
        fake_devices_reset();
        partition_ = &fake_mtd_add(MTD_RESCUE_PATH, PARTITION, ERASE);
        rescue_fd = mtd_sys_open(MTD_RESCUE_PATH, O_RDWR);
        captured_stdout([] { flash_set_geometry(theFlash, PARTITION, ERASE); });
    }
    void TearDown() override {
        theFlash = saved_flash_;
        rescue_fd = saved_fd_;
        fake_devices_reset();
    }
    void put(const Bytes &bytes) { fake_mtd_put(*partition_, 0, bytes.data(), bytes.size()); }
    size_t reads() {
        size_t n = 0;
        for (const FakeMtdRequest &r : fake_mtd_requests) n += r.op == FakeMtdOp::read;
        return n;
    }

    FakePartition *partition_ = nullptr;
    FlashGeometry saved_flash_;
    int saved_fd_ = -1;
};

Bytes payload(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 5 + 1);
    return b;
}

struct FitRow {
    const char *name;
    uint32_t len;  // the len word the header carries
    bool whole;    // the section is written whole with this len (else only its first 16 KiB)
    RescueRead result;
    size_t reads;  // flash reads: the header record, then the section when it fits
};

TEST_F(RescueSectionRead, SectionIsMeasuredAgainstThePartitionBeforeItIsRead) {
    const FitRow rows[] = {
        {"small section", 1000, true, RESCUE_IMAGE, 2},
        {"exactly the partition", PARTITION - 16, true, RESCUE_IMAGE, 2},
        {"one byte more than the partition", PARTITION - 15, false, RESCUE_BAD_CRC, 1},
        {"len claims 2 GiB", 0x80000000u, false, RESCUE_BAD_CRC, 1},
        {"len claims almost 4 GiB", 0xFFFFFFE0u, false, RESCUE_BAD_CRC, 1},
    };
    for (const FitRow &row : rows) {
        SCOPED_TRACE(row.name);
        fake_mtd_restore();
        Bytes section = make_section(MAGIC_APP, 0x01020304, payload(row.whole ? row.len : 16384), 0, false);
        put_be32(&section[4], row.len);
        put(section);
        RescueSection rescue = read_rescue_section();
        EXPECT_EQ(rescue.result, row.result);
        EXPECT_EQ(reads(), row.reads);
        if (row.result == RESCUE_IMAGE) {
            ASSERT_NE(rescue.data.data, nullptr);
            EXPECT_EQ(0, memcmp(rescue.data.data, section.data(), section.size()));
        } else {
            EXPECT_EQ(rescue.data.data, nullptr);
        }
    }
}

}  // namespace
