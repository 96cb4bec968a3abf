// MTD flash partition access: the partitions are opened once at start, read at any offset, and written
// erase block by erase block so that every byte outside the written range keeps its value.
#include "platform/flash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>

#include "platform/board_paths.h"
#include "platform/flash_internal.h"
#include "platform/mtd_sys.h"

FlashGeometry theFlash = {"unknown", 0, 0, 0, 0};
int uboot_fd = -1;
int uboot_env_fd = -1;
int device_tree_fd = -1;
int kernel_fd = -1;
int rfs_fd = -1;
int rescue_fd = -1;
int flash_fd = -1;

namespace {

// Blocks are written back in pieces of this size.
constexpr uint32_t kWritePiece = 1024;

// A partition that cannot be opened keeps a negative descriptor; every transfer on it then fails.
void mtd_open() {
    uboot_fd = mtd_sys_open(MTD_UBOOT_PATH, O_RDWR | O_SYNC);
    uboot_env_fd = mtd_sys_open(MTD_UBOOT_ENV_PATH, O_RDWR | O_SYNC);
    device_tree_fd = mtd_sys_open(MTD_DEVICE_TREE_PATH, O_RDWR | O_SYNC);
    kernel_fd = mtd_sys_open(MTD_KERNEL_PATH, O_RDWR | O_SYNC);
    rfs_fd = mtd_sys_open(MTD_RFS_PATH, O_RDWR | O_SYNC);
    // The rescue partition alone is opened without O_SYNC: a write there may complete on the device
    // after the call has returned.
    rescue_fd = mtd_sys_open(MTD_RESCUE_PATH, O_RDWR);
    flash_fd = kernel_fd;
}

// All partitions share one erase block size, so the kernel partition's geometry serves for all.
int mtd_type() {
    uint32_t size = 0, erase_size = 0;
    if (mtd_sys_info(flash_fd, &size, &erase_size) < 0) {
        puts("Could not get MTD device info ");
        return 0;
    }
    return flash_set_geometry(theFlash, size, erase_size);
}

// The device may deliver fewer bytes than asked: go on until the range is done or the partition ends (a
// call that delivers nothing). Only an error fails; bytes past the end keep what the buffer held.
int mtd_read(int fd, uint32_t offset, uint32_t length, uint8_t *buffer) {
    uint32_t done = 0;
    do {
        ssize_t got = mtd_sys_pread(fd, buffer + done, length - done, static_cast<off_t>(offset) + done);
        if (got < 0) return 0;
        if (got == 0) break;
        done += static_cast<uint32_t>(got);
    } while (done < length);
    return 1;
}

int mtd_write(int fd, uint32_t offset, uint32_t length, const uint8_t *buffer) {
    uint32_t done = 0;
    do {
        ssize_t put = mtd_sys_pwrite(fd, buffer + done, length - done, static_cast<off_t>(offset) + done);
        if (put < 0 || (put == 0 && length > 0)) return 0;
        done += static_cast<uint32_t>(put);
    } while (done < length);
    return 1;
}

int mtd_erase(int fd, uint32_t offset, uint32_t length) {
    return mtd_sys_erase(fd, offset, length) < 0 ? 0 : 1;
}

}  // namespace

int mtd_get_size(int fd, uint32_t *size) {
    uint32_t erase_size = 0;
    return mtd_sys_info(fd, size, &erase_size) < 0 ? 0 : 1;
}

int flash_set_geometry(FlashGeometry &geometry, uint32_t size, uint32_t erase_size) {
    // Ranges are rounded by masking, block counts found by shifting and blocks written back in 1 KiB
    // pieces: any other erase block size would divide by zero or write outside a block.
    bool power_of_two = erase_size != 0 && (erase_size & (erase_size - 1)) == 0;
    if (!power_of_two || erase_size % kWritePiece != 0) {
        printf("Unusable flash erase block size %u: not a power of two of 1KB or more\n",
               static_cast<unsigned>(erase_size));
        geometry.size = 0;
        return 0;
    }
    geometry.sectors = size / erase_size;
    geometry.sector_size = erase_size;
    geometry.sector_shift = 0;
    for (uint32_t bit = 0; bit < 32; bit++) {
        if (erase_size & (1u << bit)) {
            geometry.sector_shift = bit;
            break;
        }
    }
    snprintf(geometry.name, sizeof geometry.name, "%dMB w/%ld-%ldKB sectors", static_cast<int>(size >> 20),
             static_cast<long>(geometry.sectors), static_cast<long>(erase_size >> 10));
    geometry.size = size;
    if (size == 0) {
        puts("NO FLASH !");
        return 0;
    }
    return 1;
}

FlashRange flash_block_range(uint32_t offset, uint32_t length, uint32_t sector_size, uint32_t sector_shift) {
    uint32_t mask = 0u - sector_size;
    FlashRange range;
    range.first = offset & mask;
    range.last = ((offset + length - 1) & mask) + sector_size - 1;
    range.blocks = (range.last - range.first + 1) >> sector_shift;
    return range;
}

FlashBlockStep flash_block_step(const FlashRange &range, uint32_t offset, uint32_t length,
                                uint32_t sector_size, uint32_t index, uint32_t consumed) {
    if (range.blocks == 1) return {offset - range.first, length};
    if (index == 0) return {offset - range.first, sector_size - (offset - range.first)};
    if (index == range.blocks - 1) return {0, length - consumed};
    return {0, sector_size};
}

int flash_open() {
    mtd_open();
    return mtd_type();
}

int flash_read(void *buffer, int fd, uint32_t length, uint32_t offset) {
    return mtd_read(fd, offset, length, static_cast<uint8_t *>(buffer));
}

int flash_write(const void *buffer, int fd, uint32_t length, uint32_t offset, uint8_t progress) {
    const uint32_t e = theFlash.sector_size;
    const FlashRange range = flash_block_range(offset, length, e, theFlash.sector_shift);
    const uint8_t *source = static_cast<const uint8_t *>(buffer);

    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[e + kWritePiece]);
    if (!block) {
        puts("Flash Write malloc failed");
        return 0;
    }
    auto fail = [](const char *message) {
        puts(message);
        puts("");
        return 0;
    };

    if (progress) printf("     ");
    uint32_t consumed = 0;
    uint32_t address = range.first;
    for (uint32_t i = 0; i < range.blocks; i++) {
        const FlashBlockStep step = flash_block_step(range, offset, length, e, i, consumed);
        memset(block.get(), 0, e);
        if (!mtd_read(fd, address, e, block.get())) return fail("Flash Write mtd read failed.");
        memcpy(block.get() + step.position, source + consumed, step.amount);
        if (!mtd_erase(fd, address, e)) return fail("Flash Write mtd erase failed.");
        for (uint32_t k = 0; k < e; k += kWritePiece) {
            if (!mtd_write(fd, address + k, kWritePiece, block.get() + k))
                return fail("Flash Write mtd write failed.");
        }
        if (progress) {
            printf("\b\b\b\b%3.3d%c", static_cast<int>(static_cast<uint64_t>(i) * 100 / range.blocks), '%');
            fflush(stdout);
        }
        address += e;
        consumed += step.amount;
    }
    if (progress) printf("\b\b\b\b100%c\n", '%');
    return 1;
}

int flash_erase(int fd, uint32_t length, uint32_t offset) {
    const uint32_t e = theFlash.sector_size;
    const FlashRange range = flash_block_range(offset, length, e, theFlash.sector_shift);
    uint32_t address = range.first;
    for (uint32_t i = 0; i < range.blocks; i++) {
        if (!mtd_erase(fd, address, e)) {
            puts("Flash Erase mtd erase failed.");
            return 0;
        }
        address += e;
    }
    return 1;
}

int api_flash_init() { return flash_open() == 1 ? 0 : -1; }

int api_flash_read(void *buffer, int fd, uint32_t offset, uint32_t length) {
    if (theFlash.size == 0) return -1;
    return flash_read(buffer, fd, length, offset) ? 0 : -1;
}

int api_flash_write(const void *buffer, int fd, uint32_t offset, uint32_t length, uint8_t progress) {
    if (theFlash.size == 0) return -1;
    return flash_write(buffer, fd, length, offset, progress) ? 0 : -1;
}

int api_flash_erase(int fd, uint32_t offset, uint32_t length) {
    if (theFlash.size == 0) return -1;
    return flash_erase(fd, length, offset) ? 0 : -1;
}
