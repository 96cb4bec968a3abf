// What every fuzz target shares: the input as an open file with no path, a scratch directory of its own,
// the flash, and the guards (fuzz_support.cpp) that turn a step outside the reader into a crash the fuzzer
// reports. The flash is platform/flash.cpp on the unit tests' in-memory NOR flash
// (tests/unit/support/fake_devices.h): the board's six partitions, made erased and opened through
// api_flash_init before the first run. A target that changes them puts them back with fake_mtd_restore()
// at the start of each run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"

// The bytes as a regular file (a memfd) open for reading at its beginning: fstat, fseeko and a read past
// the end behave as on a file under /user or on the USB stick.
File file_from_bytes(const uint8_t *data, size_t size);

// The whole content of an open file, from its beginning.
std::string file_contents(FILE *file);

// A directory of this process's own, made once under $TMPDIR (or /tmp) and removed at exit; the only
// place a target may create files.
const char *scratch_dir();

// Ends the run as a crash with the message, for a property of the reader that did not hold.
[[noreturn]] void fuzz_fail(const char *what);
