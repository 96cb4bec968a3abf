// Traffic logs of the emulated devices (BOARD/run/flash.log, BOARD/run/i2c.log): one line per request,
// appended before the request is answered, so a test that reads the log after its call sees its line.
#pragma once

#include <string>

#include "unique_fd.h"

struct DevLog {
    UniqueFd file;
};

// Opens (creating, never truncating) the log for appending; 0, or -errno.
int open_log(DevLog &log, const std::string &path);

// Appends one line (the line end is added) with a single write, so lines never interleave.
void log_line(const DevLog &log, const std::string &line);
