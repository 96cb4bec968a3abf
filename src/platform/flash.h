// Raw MTD flash partitions: opened once at start, read anywhere, rewritten erase block by erase block.
#pragma once
#include <cstdint>

struct FlashGeometry {
    char name[128];
    uint32_t sectors;
    uint32_t sector_size;
    uint32_t sector_shift;
    uint32_t size;  // 0: no usable flash, every api transfer is refused
};

extern FlashGeometry theFlash;

extern int uboot_fd;
extern int uboot_env_fd;
extern int device_tree_fd;
extern int kernel_fd;
extern int rfs_fd;
extern int rescue_fd;
extern int flash_fd;

// 0 on success, -1 on failure. Note the order: offset before length.
int api_flash_init();
// A read that runs past the partition's end succeeds with the bytes it has; the rest of the buffer keeps
// what it held, so a caller that parses the whole buffer zeroes it first.
int api_flash_read(void *buffer, int fd, uint32_t offset, uint32_t length);
int api_flash_write(const void *buffer, int fd, uint32_t offset, uint32_t length, uint8_t progress);
int api_flash_erase(int fd, uint32_t offset, uint32_t length);

// The partition's size in bytes from MEMGETINFO: 1 with *size set, 0 when the request fails. The rescue
// partition's boot measures the section it finds against it.
int mtd_get_size(int fd, uint32_t *size);
