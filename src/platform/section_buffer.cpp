// Section buffers as anonymous mappings with a huge-page hint.
#include "platform/section_buffer.h"

#include <sys/mman.h>

SectionBuffer::SectionBuffer(size_t bytes) {
    // A mapping cannot be empty; an empty section still gets a buffer of its own.
    size_t mapped = bytes ? bytes : 1;
    void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    data = static_cast<uint8_t *>(p);
    size = mapped;
    // Only a hint: a kernel without huge pages refuses it and the section is held in small pages.
    madvise(p, mapped, MADV_HUGEPAGE);
}

SectionBuffer::~SectionBuffer() { release(); }

SectionBuffer::SectionBuffer(SectionBuffer &&other) noexcept : data(other.data), size(other.size) {
    other.data = nullptr;
    other.size = 0;
}

SectionBuffer &SectionBuffer::operator=(SectionBuffer &&other) noexcept {
    if (this != &other) {
        release();
        data = other.data;
        size = other.size;
        other.data = nullptr;
        other.size = 0;
    }
    return *this;
}

void SectionBuffer::release() {
    if (data) munmap(data, size);
    data = nullptr;
    size = 0;
}
