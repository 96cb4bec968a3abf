// The flash module's inner layers, for its tests and probes: the erase-block range arithmetic, the
// geometry check, and the range operations in erase-block units. The rest of the system uses flash.h.
#pragma once
#include <cstdint>

#include "platform/flash.h"

// The erase blocks a byte range touches: first block start, last byte, number of blocks.
// All arithmetic is unsigned 32-bit, so a length of 0 at a block boundary touches no block.
struct FlashRange {
    uint32_t first;
    uint32_t last;
    uint32_t blocks;
};

FlashRange flash_block_range(uint32_t offset, uint32_t length, uint32_t sector_size, uint32_t sector_shift);

// Where in block index of a range the new data goes (position) and how much of it (amount), given the
// bytes already placed in the blocks before it (consumed).
struct FlashBlockStep {
    uint32_t position;
    uint32_t amount;
};

FlashBlockStep flash_block_step(const FlashRange &range, uint32_t offset, uint32_t length,
                                uint32_t sector_size, uint32_t index, uint32_t consumed);

// Fills geometry from the kernel partition's size and erase block size and prints what is wrong with
// them; 1 for a usable flash, 0 otherwise (then geometry.size is 0).
int flash_set_geometry(FlashGeometry &geometry, uint32_t size, uint32_t erase_size);

// Range operations on one partition; 1 for success, 0 for failure. Length comes before offset.
int flash_open();
int flash_read(void *buffer, int fd, uint32_t length, uint32_t offset);
int flash_write(const void *buffer, int fd, uint32_t length, uint32_t offset, uint8_t progress);
int flash_erase(int fd, uint32_t length, uint32_t offset);
