// Every flash request of a three-block write failing in turn, on the in-memory NOR flash: a write through
// api_flash_write, and a kernel section of three blocks (with a device tree section after it) through the
// installer. Each run must end with the failed step's message and a failed result, and leave the flash as
// NOR leaves it: the blocks before the failing one new, the failing block as its step left it, the blocks
// after it and every byte outside the written range as they were, and nothing written after the failure.
// The flash layer is tested here rather than with the platform tests: that binary runs the real MTD system
// calls (on plain files), while this one has the in-memory flash linked in their place.
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "image/install.h"
#include "image/section.h"
#include "platform/board_paths.h"
#include "platform/flash.h"
#include "platform/mtd_sys.h"
#include "support/capture.h"
#include "support/fake_devices.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t PIECE = 1024;  // the write-back piece of a block
// The simulator's small erase size, and the board's.
constexpr uint32_t ERASE_SIZES[] = {4096, 65536};

Bytes pattern(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 29 + (i >> 8));
    return v;
}

// One flash request of a write as the flash layer must make it: the installed-header read of the version
// test, or a block's read, erase or write piece.
struct Step {
    FakeMtdOp op;
    std::string path;
    uint32_t offset, length;
    int target;            // index of the write (section) it belongs to
    uint32_t block;        // start of its erase block
    bool version_read;     // the same-version test's read of the installed header
    unsigned nth_of_kind;  // its number among the requests of its kind
};

const char *op_name(FakeMtdOp op) {
    return op == FakeMtdOp::read    ? "read"
           : op == FakeMtdOp::write ? "write"
           : op == FakeMtdOp::erase ? "erase"
                                    : "any";
}

std::string describe(const Step &s) {
    char text[128];
    snprintf(text, sizeof text, "%s %s %u+%u", op_name(s.op), s.path.c_str(), s.offset, s.length);
    return text;
}

// A block-preserving write of length bytes at offset: for each erase block it touches, a read of the whole
// block, its erase, and its write-back in 1024-byte pieces.
void add_write_plan(std::vector<Step> &plan, const std::string &path, uint32_t offset, uint32_t length,
                    uint32_t erase_size, int target) {
    uint32_t first = offset / erase_size * erase_size;
    uint32_t end = (offset + length + erase_size - 1) / erase_size * erase_size;
    for (uint32_t block = first; block < end; block += erase_size) {
        plan.push_back({FakeMtdOp::read, path, block, erase_size, target, block, false, 0});
        plan.push_back({FakeMtdOp::erase, path, block, erase_size, target, block, false, 0});
        for (uint32_t k = 0; k < erase_size; k += PIECE)
            plan.push_back({FakeMtdOp::write, path, block + k, PIECE, target, block, false, 0});
    }
}

void number_by_kind(std::vector<Step> &plan) {
    unsigned counts[3] = {0, 0, 0};
    for (Step &s : plan) s.nth_of_kind = ++counts[int(s.op)];
}

void expect_requests(const std::vector<Step> &plan, size_t count) {
    ASSERT_EQ(fake_mtd_requests.size(), count);
    for (size_t i = 0; i < count; i++) {
        const FakeMtdRequest &r = fake_mtd_requests[i];
        const Step &s = plan[i];
        EXPECT_TRUE(r.op == s.op && r.path == s.path && r.offset == s.offset && r.length == s.length)
            << "request " << i + 1 << " was " << op_name(r.op) << " " << r.path << " " << r.offset << "+"
            << r.length << ", expected " << describe(s);
    }
}

// What a partition holds when a write that would have turned old into wanted stopped at the failed step: the
// blocks before the failing one hold the new bytes; the failing block is untouched when its read or erase
// failed (a refused request changes nothing), and holds the new pieces before the failed one and erased
// flash from it on when a piece failed; the rest is untouched.
Bytes after_failure(const Bytes &old, const Bytes &wanted, uint32_t first_block, const Step &failed,
                    uint32_t erase_size) {
    Bytes b = old;
    std::copy(wanted.begin() + first_block, wanted.begin() + failed.block, b.begin() + first_block);
    if (failed.op == FakeMtdOp::write) {
        std::copy(wanted.begin() + failed.block, wanted.begin() + failed.offset, b.begin() + failed.block);
        std::fill(b.begin() + failed.offset, b.begin() + failed.block + erase_size, 0xFF);
    }
    return b;
}

// "" when the partition holds what it should, else where the first difference is: a whole partition is too
// long to show.
std::string difference(const Bytes &got, const Bytes &want) {
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + ", expected " + std::to_string(want.size());
    size_t differ = 0, first = 0;
    for (size_t i = got.size(); i-- > 0;)
        if (got[i] != want[i]) differ++, first = i;
    if (!differ) return "";
    char text[96];
    snprintf(text, sizeof text, "%zu bytes differ, first at %zu: 0x%02x, expected 0x%02x", differ, first,
             got[first], want[first]);
    return text;
}

// "     ", then the percentage of each block written before block `done` stops, over the same four columns.
std::string progress_before(uint32_t done, uint32_t blocks) {
    std::string out = "     ";
    char step[16];
    for (uint32_t i = 0; i < done; i++) {
        snprintf(step, sizeof step, "\b\b\b\b%3.3u%%", i * 100 / blocks);
        out += step;
    }
    return out;
}

std::string progress_whole(uint32_t blocks) { return progress_before(blocks, blocks) + "\b\b\b\b100%\n"; }

std::string failure_message(FakeMtdOp op) {
    const char *step = op == FakeMtdOp::read ? "read" : op == FakeMtdOp::erase ? "erase" : "write";
    return std::string("Flash Write mtd ") + step + " failed.\n\n";
}

// The flash descriptors and geometry are the program's globals: each test leaves them as it found them.
class FlashFaults : public testing::Test {
   protected:
    void SetUp() override {
        saved_flash_ = theFlash;
        int *const fds[] = {&uboot_fd, &uboot_env_fd, &device_tree_fd, &kernel_fd,
                            &rfs_fd,   &rescue_fd,    &flash_fd};
        for (size_t i = 0; i < std::size(fds); i++) saved_fds_[i] = *fds[i];
    }
    void TearDown() override {
        theFlash = saved_flash_;
        int *const fds[] = {&uboot_fd, &uboot_env_fd, &device_tree_fd, &kernel_fd,
                            &rfs_fd,   &rescue_fd,    &flash_fd};
        for (size_t i = 0; i < std::size(fds); i++) *fds[i] = saved_fds_[i];
        fake_devices_reset();
    }
    // A fresh board: these partitions with these bytes, opened and measured as at start, no request made yet.
    void power_on(const std::vector<std::pair<const char *, Bytes>> &partitions, uint32_t erase_size) {
        fake_devices_reset();
        for (const auto &p : partitions) fake_mtd_add(p.first, p.second.size(), erase_size).bytes = p.second;
        std::string out = captured_stdout([] { EXPECT_EQ(api_flash_init(), 0); });
        EXPECT_EQ(out, "");
    }
    Bytes content(const char *path) { return fake_mtd_partition(mtd_sys_open(path, O_RDWR))->bytes; }

   private:
    FlashGeometry saved_flash_;
    int saved_fds_[7];
};

// 2 erase blocks of data from 1000 bytes into block 1: the tail of block 1, all of block 2, the head of
// block 3, in a kernel partition of 5 blocks. Request N of the clean run fails, for every N.
TEST_F(FlashFaults, ApiWriteOverThreeBlocksWithEachRequestFailing) {
    for (uint32_t e : ERASE_SIZES) {
        SCOPED_TRACE(testing::Message() << "erase size " << e);
        const Bytes old = pattern(5 * e, 3);
        const uint32_t offset = e + 1000, length = 2 * e;
        const Bytes data = pattern(length, 101);
        Bytes wanted = old;
        std::copy(data.begin(), data.end(), wanted.begin() + offset);
        std::vector<Step> plan;
        add_write_plan(plan, MTD_KERNEL_PATH, offset, length, e, 0);
        ASSERT_EQ(plan.size(), 3 * (2 + e / PIECE));

        power_on({{MTD_KERNEL_PATH, old}}, e);
        int result = 1;
        std::string out =
            captured_stdout([&] { result = api_flash_write(data.data(), kernel_fd, offset, length, 1); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, progress_whole(3));
        EXPECT_EQ(difference(content(MTD_KERNEL_PATH), wanted), "");
        expect_requests(plan, plan.size());

        for (size_t n = 1; n <= plan.size(); n++) {
            const Step &failing = plan[n - 1];
            SCOPED_TRACE(testing::Message() << "request " << n << ": " << describe(failing));
            power_on({{MTD_KERNEL_PATH, old}}, e);
            fake_mtd_fault = {FakeMtdOp::any, unsigned(n), EIO};
            out =
                captured_stdout([&] { result = api_flash_write(data.data(), kernel_fd, offset, length, 1); });
            EXPECT_EQ(result, -1);
            EXPECT_EQ(out, progress_before((failing.block - e) / e, 3) + failure_message(failing.op));
            EXPECT_EQ(difference(content(MTD_KERNEL_PATH), after_failure(old, wanted, e, failing, e)), "");
            expect_requests(plan, n);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
        }
    }
}

// What the fuzz targets do between runs: fake_mtd_restore after a write that failed halfway through a block,
// a write with no erase and bytes put in directly leaves every partition erased and no request, count or fault behind, so the
// same write then goes exactly as on a board just powered on.
TEST_F(FlashFaults, RestoreUndoesAFailedWriteAsAFreshBoard) {
    const uint32_t e = 4096, offset = e + 1000, length = 2 * e;
    const Bytes data = pattern(length, 7);
    auto requests = [] {
        std::vector<std::string> out;
        for (const FakeMtdRequest &r : fake_mtd_requests) {
            out.push_back(std::string(op_name(r.op)) + " " + r.path + " " + std::to_string(r.offset) + "+" +
                          std::to_string(r.length) + (r.failed ? " failed" : ""));
        }
        return out;
    };
    auto write = [&] {
        int result = 1;
        captured_stdout([&] { result = api_flash_write(data.data(), kernel_fd, offset, length, 0); });
        return result;
    };

    power_on({{MTD_KERNEL_PATH, Bytes(5 * e, 0xFF)}, {MTD_RESCUE_PATH, Bytes(3 * e, 0xFF)}}, e);
    EXPECT_EQ(write(), 0);
    const std::vector<std::string> fresh = requests();
    Bytes written = content(MTD_KERNEL_PATH);

    fake_mtd_restore();
    const Bytes header = pattern(100, 50);
    fake_mtd_put(*fake_mtd_partition(rescue_fd), 2 * e - 50, header.data(), header.size());
    fake_mtd_fault = {FakeMtdOp::write, e / PIECE + 2, EIO};  // the second piece of the second block
    EXPECT_EQ(write(), -1);
    const uint8_t zeros[16] = {};
    EXPECT_EQ(mtd_sys_pwrite(rescue_fd, zeros, sizeof zeros, 10), ssize_t(sizeof zeros));  // with no erase
    EXPECT_NE(content(MTD_KERNEL_PATH), Bytes(5 * e, 0xFF));
    EXPECT_NE(content(MTD_RESCUE_PATH), Bytes(3 * e, 0xFF));

    fake_mtd_restore();
    EXPECT_EQ(difference(content(MTD_KERNEL_PATH), Bytes(5 * e, 0xFF)), "");
    EXPECT_EQ(difference(content(MTD_RESCUE_PATH), Bytes(3 * e, 0xFF)), "");
    EXPECT_EQ(fake_mtd_partition(kernel_fd)->erases, 0u);
    EXPECT_TRUE(fake_mtd_requests.empty());
    EXPECT_EQ(write(), 0);
    EXPECT_EQ(requests(), fresh);
    EXPECT_EQ(difference(content(MTD_KERNEL_PATH), written), "");
}

struct BundleTarget {
    uint32_t type;
    const char *path;
    const char *announcement;
    const char *write_failed;
};

// A kernel section of three blocks (its last block holding 1000 bytes of the old partition after it) and a
// one-block device tree section after it, installed from the rescue downloads (no version test) and as the
// USB boot bundle (version test first, against older installed images). Each flash request of the clean run
// fails in turn, counted by its kind: the section it hits stops the bundle with its write failure message and
// result 0, the kernel partition keeps its old bytes around the section, and a device tree section after a
// failed kernel is never written. A failed read of an installed header reads as zeros, which no section
// matches: the install goes on as without the fault.
TEST_F(FlashFaults, KernelSectionOfThreeBlocksWithEachRequestFailing) {
    const BundleTarget targets[] = {
        {MAGIC_KERNEL, MTD_KERNEL_PATH, "Installing Kernel: ", "kernel image update failed\n"},
        {MAGIC_DFT, MTD_DEVICE_TREE_PATH, "Installing Device Tree: ", "DFT image update failed\n"},
    };
    const std::string extracting = "\nExtracting images ... Do *NOT* power cycle the switch.\n";
    for (uint32_t e : ERASE_SIZES) {
        const uint32_t section_sizes[] = {3 * e - 1000, e / 2};
        const uint32_t blocks[] = {3, 1};
        const uint32_t partition_sizes[] = {5 * e, 2 * e};
        Bytes old[2], wanted[2], bundle;
        for (int t = 0; t < 2; t++) {
            old[t] = pattern(partition_sizes[t], uint8_t(7 + 40 * t));
            // An older image of the same type is installed.
            Bytes installed = make_section(targets[t].type, 0x01000000, pattern(100, 9), 0, false);
            std::copy(installed.begin(), installed.end(), old[t].begin());
            Bytes s = make_section(targets[t].type, 0x01020304,
                                   pattern(section_sizes[t] - 16, uint8_t(60 + t)), 0, false);
            ASSERT_EQ(s.size(), section_sizes[t]);
            wanted[t] = old[t];
            std::copy(s.begin(), s.end(), wanted[t].begin());
            bundle.insert(bundle.end(), s.begin(), s.end());
        }
        struct ScratchFile {
            char path[32] = "/tmp/flash_faults_XXXXXX";
            int fd = mkstemp(path);
            ~ScratchFile() { close(fd), unlink(path); }
        } file;
        ASSERT_GE(file.fd, 0);
        ASSERT_EQ(write(file.fd, bundle.data(), bundle.size()), ssize_t(bundle.size()));
        const char *bundle_path = file.path;

        for (uint8_t same_version : {0, 1}) {
            SCOPED_TRACE(testing::Message()
                         << "erase size " << e << ", same-version test " << int(same_version));
            std::vector<Step> plan;
            for (int t = 0; t < 2; t++) {
                if (same_version) plan.push_back({FakeMtdOp::read, targets[t].path, 0, 16, t, 0, true, 0});
                add_write_plan(plan, targets[t].path, 0, section_sizes[t], e, t);
            }
            number_by_kind(plan);
            auto boot = [&] { power_on({{MTD_KERNEL_PATH, old[0]}, {MTD_DEVICE_TREE_PATH, old[1]}}, e); };
            int result = -1;
            auto install = [&] { result = install_bundle(bundle_path, same_version, 0); };

            std::string whole = extracting;
            for (int t = 0; t < 2; t++) whole += targets[t].announcement + progress_whole(blocks[t]);
            whole += "File processed\n";
            boot();
            std::string out = captured_stdout(install);
            EXPECT_EQ(result, 1);
            EXPECT_EQ(out, whole);
            EXPECT_EQ(difference(content(MTD_KERNEL_PATH), wanted[0]), "");
            EXPECT_EQ(difference(content(MTD_DEVICE_TREE_PATH), wanted[1]), "");
            expect_requests(plan, plan.size());

            for (size_t n = 1; n <= plan.size(); n++) {
                const Step &failing = plan[n - 1];
                SCOPED_TRACE(testing::Message() << "request " << n << ": " << describe(failing) << ", "
                                                << op_name(failing.op) << " " << failing.nth_of_kind);
                boot();
                fake_mtd_fault = {failing.op, failing.nth_of_kind, EIO};
                out = captured_stdout(install);
                if (failing.version_read) {
                    EXPECT_EQ(result, 1);
                    EXPECT_EQ(out, whole);
                    EXPECT_EQ(difference(content(MTD_KERNEL_PATH), wanted[0]), "");
                    EXPECT_EQ(difference(content(MTD_DEVICE_TREE_PATH), wanted[1]), "");
                    expect_requests(plan, plan.size());
                    continue;
                }
                const int t = failing.target;
                std::string expected = extracting;
                for (int before = 0; before < t; before++)
                    expected += targets[before].announcement + progress_whole(blocks[before]);
                expected += targets[t].announcement + progress_before(failing.block / e, blocks[t]) +
                            failure_message(failing.op) + targets[t].write_failed;
                EXPECT_EQ(result, 0);
                EXPECT_EQ(out, expected);
                const char *paths[] = {MTD_KERNEL_PATH, MTD_DEVICE_TREE_PATH};
                for (int other = 0; other < 2; other++) {
                    Bytes want = other < t   ? wanted[other]
                                 : other > t ? old[other]
                                             : after_failure(old[t], wanted[t], 0, failing, e);
                    EXPECT_EQ(difference(content(paths[other]), want), "") << paths[other];
                }
                expect_requests(plan, n);
                ASSERT_FALSE(::testing::Test::HasFatalFailure());
            }
        }
    }
}

}  // namespace
