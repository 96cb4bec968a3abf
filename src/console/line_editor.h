// One edited line from the console.
#pragma once
#include <cstddef>

char *get_user_input(char *buf, size_t size);

// Reads one plain line from standard input for the questions that take a typed answer without editing.
// Descriptor 0 is read byte by byte, unbuffered, so nothing after the line is taken away from later key
// reads; the first size - 1 characters are kept, the line end dropped, and the rest of a longer line is
// consumed with it. Returns false when the input ended or failed before any character.
bool read_console_line(char *buf, size_t size);
