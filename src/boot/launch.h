// Unpacking the application archive in /tmp and starting the application in its launch mode.
#pragma once
#include <cstdint>
#include <cstdio>

extern char stringbuff[256];

[[noreturn]] void launch_image(uint8_t diagnostics);

// Reads an environment file as whitespace-separated name/value tokens of at most 511 characters each (a
// longer token is cut and its rest is the next token) and sets each pair in the program's environment,
// replacing existing values; a name left without a value at the end is set to the empty string. Returns the
// number of names read.
int load_env_setup(FILE *stream);
