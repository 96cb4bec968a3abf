// The system calls on the MTD partition devices, kept in one file (platform/mtd_posix.cpp) so that the
// flash module's logic above them can run on an in-memory flash in unit tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// open(2) of a partition device; the descriptor, or -1 with errno.
int mtd_sys_open(const char *path, int flags);
// pread(2) and pwrite(2) on a partition: bytes transferred, 0 at the partition's end, -1 with errno.
ssize_t mtd_sys_pread(int fd, void *buffer, size_t length, off_t offset);
ssize_t mtd_sys_pwrite(int fd, const void *buffer, size_t length, off_t offset);
// MEMERASE over whole erase blocks: 0, or -1 with errno.
int mtd_sys_erase(int fd, uint32_t start, uint32_t length);
// MEMGETINFO: the partition's size and erase block size; 0, or -1 with errno.
int mtd_sys_info(int fd, uint32_t *size, uint32_t *erase_size);
