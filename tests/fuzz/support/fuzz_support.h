// What every fuzz target shares: the input as an open file with no path, a scratch directory of its own,
// and the guards (fuzz_support.cpp) that turn a step outside the reader into a crash the fuzzer reports.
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
