// The installer as every download and update path calls it: install a bundle, or boot its application now.
#pragma once
#include <cstdint>

// install_bundle, then the launch when the operator chose to boot the downloaded application (that does
// not return). 1 when something was installed, 0 otherwise.
int processFenixImage(const char *path, uint8_t check_same_version, int slot);
