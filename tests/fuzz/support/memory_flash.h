// An in-memory flash for the fuzz targets, linked in place of platform/flash.cpp: the six partitions live
// in this process's memory, so no target reaches an MTD device. Unwritten bytes read 0xFF, as erased flash.
#pragma once
#include <cstddef>
#include <cstdint>

// Erases every partition again (only the part written since the last reset costs time).
void memory_flash_reset();

// Puts bytes at the start of the partition that fd names, as far as the partition reaches.
void memory_flash_load(int fd, const uint8_t *data, size_t size);

// The whole partition that fd names (nullptr for a descriptor that names none); its size in *size.
const uint8_t *memory_flash_contents(int fd, size_t *size);
