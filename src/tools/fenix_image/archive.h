// A look into an application or diagnostics payload as the board's launch will see it once it has unpacked
// the gzip-compressed tar archive in /tmp: which of the files it reads are there, and what the board does
// about each one that is missing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/fenix_image/files.h"

// Looks at the length bytes of source from offset on as the archive of an application (diagnostics clear)
// or diagnostics image. Each finding goes into problems as one line: what is wrong and what the board will
// then do. Returns false when the payload could not be read (the reason is printed).
bool check_archive(const Source &source, uint64_t offset, uint64_t length, bool diagnostics,
                   std::vector<std::string> *problems);
