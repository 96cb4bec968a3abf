// The bundle installer: every download and update path ends here.
#pragma once
#include <cstddef>
#include <cstdint>

int processFenixImage(const char *path, uint8_t check_same_version, int slot);

// The share of a slot write done so far, in whole percent: written * 100 / size without overflow for any
// 32-bit size (100 for an empty section).
int slot_write_percent(uint32_t written, uint32_t size);

// Reads one line from standard input (descriptor 0, unbuffered, so nothing after the line is taken away
// from later key reads) and keeps its first size - 1 characters, the line end dropped; the rest of a longer
// line is consumed with it. Returns false when the input ended or failed before any character.
bool read_answer_line(char *buf, size_t size);
