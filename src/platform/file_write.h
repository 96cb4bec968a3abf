// The one checked write of a file's bytes: the application archive, the debugger archive, the slot file.
#pragma once
#include <cstddef>
#include <cstdio>

// Writes length bytes to the open file and flushes them out of its buffer: 1 when every byte reached the
// file, 0 otherwise with errno set. A full /tmp shows here rather than later as a failed unpack.
int write_file_bytes(FILE *file, const void *data, size_t length);
