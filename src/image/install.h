// The bundle installer: every download and update path ends here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/file.h"

// install_bundle's result when the bundle's application is to be booted at once: its payload is in the
// application archive, which is closed, and so is the bundle.
constexpr int INSTALL_BOOT_NOW = 2;

// Walks the bundle and installs what it holds: 1 when at least one section was written, 0 when none was or
// a section failed, INSTALL_BOOT_NOW when the operator chose to boot the downloaded application (slot 0).
int install_bundle(const char *path, uint8_t check_same_version, int slot);

// The same walk over a bundle that is already open, with the slot files kept in images_dir ("/user/images"
// on the board): install_bundle is this after it has opened its file. The bundle is closed before it returns.
int install_open_bundle(File bundle, uint8_t check_same_version, int slot, const char *images_dir);

// The share of a slot write done so far, in whole percent: written * 100 / size without overflow for any
// 32-bit size (100 for an empty section).
int slot_write_percent(uint32_t written, uint32_t size);
