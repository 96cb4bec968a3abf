// Unpacking the application archive in /tmp and starting the application in its launch mode.
#pragma once
#include <cstdint>

extern char stringbuff[256];

[[noreturn]] void launch_image(uint8_t diagnostics);
