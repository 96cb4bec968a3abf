// The flash module without a flash chip: range rounding, the per-block plan of a write, the geometry
// check, and the transfers that are decided before any erase (refusals, reads from a plain file).
#include "platform/flash.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/flash_internal.h"
#include "support/capture.h"

namespace {

constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * 1024;

// A scratch file standing in for a partition: reads and writes work on it, erase requests do not.
struct ScratchPartition {
    char path[32] = "/tmp/flash_test.XXXXXX";
    int fd = mkstemp(path);
    explicit ScratchPartition(const std::vector<uint8_t> &content) {
        if (pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
            ADD_FAILURE() << "cannot fill " << path;
    }
    ~ScratchPartition() {
        close(fd);
        unlink(path);
    }
    std::vector<uint8_t> content() const {
        std::vector<uint8_t> data(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
        if (pread(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()))
            ADD_FAILURE() << "cannot read back " << path;
        return data;
    }
};

std::vector<uint8_t> counting_bytes(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
    return data;
}

// Every test starts from the geometry of the board's kernel partition: 8 MiB in 64 KiB blocks.
class FlashTest : public testing::Test {
   protected:
    void SetUp() override {
        saved_ = theFlash;
        captured_stdout([] { flash_set_geometry(theFlash, 8 * MiB, 64 * KiB); });
    }
    void TearDown() override { theFlash = saved_; }

   private:
    FlashGeometry saved_;
};

struct RangeRow {
    uint32_t sector_size, sector_shift, offset, length;
    uint32_t first, last, blocks;
};

TEST(FlashRange, RoundsToWholeEraseBlocks) {
    const RangeRow rows[] = {
        // a write straddling the boundary at 0x20000
        {64 * KiB, 16, 0x1FFD0, 100, 0x10000, 0x2FFFF, 2},
        // exactly one aligned block
        {64 * KiB, 16, 0x20000, 64 * KiB, 0x20000, 0x2FFFF, 1},
        // partial first and last blocks around a full one
        {64 * KiB, 16, 0x8000, 0x20000, 0, 0x2FFFF, 3},
        // one byte, the last of a block
        {64 * KiB, 16, 0x2FFFF, 1, 0x20000, 0x2FFFF, 1},
        // length 0 on a block boundary wraps the last byte below the first block: no block
        {64 * KiB, 16, 0x20000, 0, 0x20000, 0x1FFFF, 0},
        {64 * KiB, 16, 0, 0, 0, 0xFFFFFFFF, 0},
        // length 0 inside a block still names that block
        {64 * KiB, 16, 0x20100, 0, 0x20000, 0x2FFFF, 1},
        // the smallest usable erase block
        {1 * KiB, 10, 1000, 100, 0, 2047, 2},
        {128 * KiB, 17, 0x30000, 0x30000, 0x20000, 0x5FFFF, 2},
    };
    for (const RangeRow &row : rows) {
        FlashRange r = flash_block_range(row.offset, row.length, row.sector_size, row.sector_shift);
        SCOPED_TRACE(testing::Message() << "E=" << row.sector_size << " offset=0x" << std::hex << row.offset
                                        << " length=0x" << row.length);
        EXPECT_EQ(r.first, row.first);
        EXPECT_EQ(r.last, row.last);
        EXPECT_EQ(r.blocks, row.blocks);
    }
}

struct PlanRow {
    uint32_t offset, length;
    std::vector<FlashBlockStep> steps;
};

TEST(FlashRange, PlacesTheNewDataBlockByBlock) {
    const uint32_t e = 64 * KiB;
    const PlanRow rows[] = {
        {0x1FFD0, 100, {{0xFFD0, 48}, {0, 52}}},
        {0x20000, e, {{0, e}}},
        {0x8000, 0x20000, {{0x8000, 0x8000}, {0, e}, {0, 0x8000}}},
        {0x10, 0x20, {{0x10, 0x20}}},
        {0x20000, 0, {}},
        {0xFFFF, 2 * e + 2, {{0xFFFF, 1}, {0, e}, {0, e}, {0, 1}}},
    };
    for (const PlanRow &row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "offset=0x" << std::hex << row.offset << " length=0x" << row.length);
        FlashRange r = flash_block_range(row.offset, row.length, e, 16);
        ASSERT_EQ(r.blocks, row.steps.size());
        uint32_t consumed = 0;
        for (uint32_t i = 0; i < r.blocks; i++) {
            FlashBlockStep step = flash_block_step(r, row.offset, row.length, e, i, consumed);
            EXPECT_EQ(step.position, row.steps[i].position) << "block " << i;
            EXPECT_EQ(step.amount, row.steps[i].amount) << "block " << i;
            EXPECT_LE(step.position + step.amount, e) << "block " << i;
            consumed += step.amount;
        }
        EXPECT_EQ(consumed, row.length);
    }
}

struct GeometryRow {
    uint32_t size, erase_size;
    int result;
    uint32_t sectors, sector_size, sector_shift, stored_size;
    const char *name;
    const char *output;
};

TEST(FlashGeometryCheck, DescribesTheKernelPartition) {
    const char *refused = "Unusable flash erase block size %u: not a power of two of 1KB or more\n";
    auto refusal = [refused](uint32_t e) {
        char text[128];
        snprintf(text, sizeof text, refused, static_cast<unsigned>(e));
        return std::string(text);
    };
    // Refused sizes leave everything but size as it was (the "unknown" start state here).
    const GeometryRow rows[] = {
        {8 * MiB, 64 * KiB, 1, 128, 65536, 16, 8 * MiB, "8MB w/128-64KB sectors", ""},
        {8 * MiB, 1 * KiB, 1, 8192, 1024, 10, 8 * MiB, "8MB w/8192-1KB sectors", ""},
        {0x1A0000, 128 * KiB, 1, 13, 131072, 17, 0x1A0000, "1MB w/13-128KB sectors", ""},
        {0, 64 * KiB, 0, 0, 65536, 16, 0, "0MB w/0-64KB sectors", "NO FLASH !\n"},
        {8 * MiB, 0, 0, 0, 0, 0, 0, "unknown", nullptr},
        {8 * MiB, 512, 0, 0, 0, 0, 0, "unknown", nullptr},
        {8 * MiB, 3 * 64 * KiB, 0, 0, 0, 0, 0, "unknown", nullptr},
        {8 * MiB, 1000, 0, 0, 0, 0, 0, "unknown", nullptr},
    };
    for (const GeometryRow &row : rows) {
        SCOPED_TRACE(testing::Message() << "size=" << row.size << " erase size=" << row.erase_size);
        FlashGeometry g = {"unknown", 0, 0, 0, 12345};
        int result = 0;
        std::string out = captured_stdout([&] { result = flash_set_geometry(g, row.size, row.erase_size); });
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(g.sectors, row.sectors);
        EXPECT_EQ(g.sector_size, row.sector_size);
        EXPECT_EQ(g.sector_shift, row.sector_shift);
        EXPECT_EQ(g.size, row.stored_size);
        EXPECT_STREQ(g.name, row.name);
        EXPECT_EQ(out, row.output ? std::string(row.output) : refusal(row.erase_size));
    }
}

TEST_F(FlashTest, NoFlashRefusesEveryTransferWithoutTouchingThePartition) {
    const std::vector<uint8_t> old = counting_bytes(4096);
    ScratchPartition part(old);
    theFlash.size = 0;
    std::vector<uint8_t> data(100, 0x00);
    std::vector<uint8_t> buffer(100, 0x5A);
    std::string out = captured_stdout([&] {
        EXPECT_EQ(api_flash_read(buffer.data(), part.fd, 0, 100), -1);
        EXPECT_EQ(api_flash_write(data.data(), part.fd, 0, 100, 1), -1);
        EXPECT_EQ(api_flash_erase(part.fd, 0, 100), -1);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(buffer, std::vector<uint8_t>(100, 0x5A));
    EXPECT_EQ(part.content(), old);
}

TEST_F(FlashTest, ReadTakesTheOffsetBeforeTheLength) {
    const std::vector<uint8_t> old = counting_bytes(4096);
    ScratchPartition part(old);
    uint8_t version[16];
    ASSERT_EQ(api_flash_read(version, part.fd, 240, 16), 0);
    EXPECT_EQ(std::vector<uint8_t>(version, version + 16),
              std::vector<uint8_t>(old.begin() + 240, old.begin() + 256));
}

// A read that runs into the end of the partition delivers what is there and succeeds; the bytes past the
// end keep what the buffer held. Only an error (here a closed descriptor) fails.
TEST_F(FlashTest, ReadStopsWithSuccessWhereThePartitionEnds) {
    const std::vector<uint8_t> old = counting_bytes(100);
    ScratchPartition part(old);
    struct Row {
        int fd;
        uint32_t offset, length;
        int result;
        size_t delivered;
    };
    const Row rows[] = {
        {part.fd, 80, 20, 0, 20},   // ends exactly at the end
        {part.fd, 90, 20, 0, 10},   // runs 10 bytes past it
        {part.fd, 100, 20, 0, 0},   // starts at the end: nothing delivered
        {part.fd, 4000, 20, 0, 0},  // starts far beyond it
        {-1, 0, 20, -1, 0},        {-1, 0, 0, -1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "fd=" << row.fd << " offset=" << row.offset << " length=" << row.length);
        std::vector<uint8_t> buffer(row.length, 0x5A);
        EXPECT_EQ(api_flash_read(buffer.data(), row.fd, row.offset, row.length), row.result);
        std::vector<uint8_t> expected(row.length, 0x5A);
        for (size_t i = 0; i < row.delivered; i++) expected[i] = old[row.offset + i];
        EXPECT_EQ(buffer, expected);
    }
}

TEST_F(FlashTest, EmptyWriteOnABlockBoundaryTouchesNoBlock) {
    // A closed descriptor: any transfer would fail, so success shows nothing was tried.
    int result = 0;
    std::string out = captured_stdout([&] { result = api_flash_write("", -1, 0x20000, 0, 1); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "     \b\b\b\b100%\n");
    out = captured_stdout([&] { result = api_flash_write("", -1, 0x20000, 0, 0); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "");
}

TEST_F(FlashTest, WriteReportsTheStepThatFailed) {
    const std::vector<uint8_t> old = counting_bytes(128 * KiB);
    ScratchPartition part(old);
    const std::vector<uint8_t> data(100, 0x00);
    struct Row {
        int fd;
        uint32_t offset;
        uint8_t progress;
        const char *output;
    };
    // A plain file reads and writes but refuses the erase request.
    const Row rows[] = {
        {-1, 0xFFD0, 1, "     Flash Write mtd read failed.\n\n"},
        {-1, 0xFFD0, 0, "Flash Write mtd read failed.\n\n"},
        {part.fd, 0xFFD0, 1, "     Flash Write mtd erase failed.\n\n"},
        // past the end of the partition the block reads as nothing, so its erase is what fails
        {part.fd, 0x30000, 0, "Flash Write mtd erase failed.\n\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "fd=" << row.fd << " offset=0x" << std::hex << row.offset);
        int result = 0;
        std::string out = captured_stdout(
            [&] { result = api_flash_write(data.data(), row.fd, row.offset, 100, row.progress); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out, row.output);
    }
    EXPECT_EQ(part.content(), old);
    std::string out = captured_stdout([&] { EXPECT_EQ(api_flash_erase(part.fd, 0, 1), -1); });
    EXPECT_EQ(out, "Flash Erase mtd erase failed.\n");
}

}  // namespace
