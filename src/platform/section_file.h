// One section of a slot or bundle file, held for its checksum and its writes: the file's own pages mapped
// read-only where the file allows it, so that a section costs no memory of its own beside the page cache
// it is read from; a copy in a SectionBuffer where it does not (a character device, a file system that
// refuses mappings).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "platform/section_buffer.h"

struct FileSection {
    const uint8_t *data = nullptr;  // the section's first `present` bytes; nullptr when there are none
    uint32_t size = 0;              // the section size asked for
    uint32_t present = 0;           // how many of those bytes the file holds: all of them for a whole section
    bool mapped = false;            // the file's own pages; otherwise a copy in `copy` (or nothing at all)

    FileSection() = default;
    ~FileSection();
    FileSection(FileSection &&other) noexcept;
    FileSection &operator=(FileSection &&other) noexcept;
    FileSection(const FileSection &) = delete;
    FileSection &operator=(const FileSection &) = delete;

    // Gives the mapping or the copy back at once; data is nullptr afterwards.
    void release();

    // What the section holds on to until it is released.
    void *map_base = nullptr;
    size_t map_length = 0;
    long pages_lost_before = 0;
    SectionBuffer copy;
};

// Maps the `size` bytes that start at byte `offset` of the open file, or as many of them as the file holds:
// never a page past its end, so a section the file cuts short reads no further than the file goes and
// comes back with fewer bytes present. 1 when those bytes are at hand (also when the file holds none of
// them), 0 when the file cannot be mapped (not a regular file, a file system that refuses, no address space
// left); nothing is read then. The stream's position is not used and not moved.
int map_file_section(FILE *file, off_t offset, uint32_t size, FileSection &section);

// The section for its checksum and its writes: mapped as above, or, where the file cannot be mapped, read
// from `offset` into a buffer as large as the file still holds of it (the whole size for a file whose size
// is not known, such as a character device). 1 when the bytes are at hand; 0 when the memory for a copy
// cannot be had.
int read_file_section(FILE *file, off_t offset, uint32_t size, FileSection &section);

// Whether every byte read from the section since it was mapped came from the file. A page that the file can
// no longer deliver (a USB stick pulled out, a read error in the flash file system) reads as zeros instead
// of ending the program with SIGBUS; a checksum or a write that used such bytes must not be trusted, and
// this says so. Always true for a copy, whose read reported its own failure.
bool file_section_intact(const FileSection &section);

// Off: every section is read into a buffer, as on a file system that refuses mappings. On by default; the
// tests turn it off to run the same cases over the copy.
extern bool map_section_files;
