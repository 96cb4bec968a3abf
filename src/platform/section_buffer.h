// Memory for one whole section while it is checked and written, released on every path: a section read from
// a flash partition, or from a file that cannot be mapped (platform/section_file.h).
#pragma once
#include <cstddef>
#include <cstdint>

// Mapped rather than taken from the heap so that the kernel can back a large section with huge pages: a
// 64 MiB section otherwise costs 16384 page faults before its first byte is checked. A new buffer reads as
// zeros, so a section that a partition or file ends early is checked over zeros there, never over stale
// memory. data is nullptr when the memory cannot be had.
struct SectionBuffer {
    uint8_t *data = nullptr;
    size_t size = 0;

    SectionBuffer() = default;
    explicit SectionBuffer(size_t bytes);
    ~SectionBuffer();
    SectionBuffer(SectionBuffer &&other) noexcept;
    SectionBuffer &operator=(SectionBuffer &&other) noexcept;
    SectionBuffer(const SectionBuffer &) = delete;
    SectionBuffer &operator=(const SectionBuffer &) = delete;

    // Gives the memory back at once; data is nullptr afterwards.
    void release();
};
