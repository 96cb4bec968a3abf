// The bundle installer: every download and update path ends here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/file.h"

int processFenixImage(const char *path, uint8_t check_same_version, int slot);

// The walk over a bundle that is already open, with the slot files kept in images_dir ("/user/images" on the
// board): processFenixImage is this after it has opened its file. The bundle is closed before the call ends.
int install_bundle(File bundle, uint8_t check_same_version, int slot, const char *images_dir);

// The share of a slot write done so far, in whole percent: written * 100 / size without overflow for any
// 32-bit size (100 for an empty section).
int slot_write_percent(uint32_t written, uint32_t size);
