// The bundle installer: every download and update path ends here.
#pragma once
#include <cstdint>

int processFenixImage(const char *path, uint8_t check_same_version, int slot);
