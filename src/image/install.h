// The bundle installer: every download and update path ends here.
#pragma once
#include <cstddef>
#include <cstdint>

int processFenixImage(const char *path, uint8_t check_same_version, int slot);

// The share of a slot write done so far, in whole percent: written * 100 / size without overflow for any
// 32-bit size (100 for an empty section).
int slot_write_percent(uint32_t written, uint32_t size);
