// The flash entry points over memory. Descriptors are plain numbers that never reach the kernel; a range
// outside its partition fails like a read past the end of an MTD device.
#include "support/memory_flash.h"

#include <cstring>
#include <vector>

#include "platform/flash.h"
#include "platform/flash_internal.h"

namespace {

constexpr uint32_t ERASE_SIZE = 0x10000;

struct Partition {
    int fd;
    uint32_t size;
    std::vector<uint8_t> bytes;
    uint32_t dirty;  // bytes [0, dirty) may differ from 0xFF
};

// Each partition holds at least what the installer's limit lets into it.
Partition partitions[] = {
    {1001, 0x80000, {}, 0},   // boot loader
    {1002, 0x40000, {}, 0},   // boot loader environment
    {1003, 0x40000, {}, 0},   // device tree
    {1004, 0x800000, {}, 0},  // kernel
    {1005, 0xA00000, {}, 0},  // root filesystem
    {1006, 0xA00000, {}, 0},  // rescue
};

Partition *partition(int fd) {
    for (auto &p : partitions) {
        if (p.fd != fd) continue;
        if (p.bytes.empty()) p.bytes.assign(p.size, 0xFF);
        return &p;
    }
    return nullptr;
}

bool in_range(const Partition *p, uint32_t offset, uint32_t length) {
    return p && offset <= p->size && length <= p->size - offset;
}

void mark(Partition *p, uint32_t end) {
    if (end > p->dirty) p->dirty = end;
}

}  // namespace

FlashGeometry theFlash = {"memory", 0x800000 / ERASE_SIZE, ERASE_SIZE, 16, 0x800000};
int uboot_fd = 1001;
int uboot_env_fd = 1002;
int device_tree_fd = 1003;
int kernel_fd = 1004;
int rfs_fd = 1005;
int rescue_fd = 1006;
int flash_fd = 1004;

void memory_flash_reset() {
    for (auto &p : partitions) {
        if (!p.bytes.empty()) memset(p.bytes.data(), 0xFF, p.dirty);
        p.dirty = 0;
    }
}

void memory_flash_load(int fd, const uint8_t *data, size_t size) {
    Partition *p = partition(fd);
    if (!p) return;
    if (size > p->size) size = p->size;
    memcpy(p->bytes.data(), data, size);
    mark(p, uint32_t(size));
}

const uint8_t *memory_flash_contents(int fd, size_t *size) {
    Partition *p = partition(fd);
    if (!p) return nullptr;
    *size = p->size;
    return p->bytes.data();
}

int api_flash_init() { return 0; }

int api_flash_read(void *buffer, int fd, uint32_t offset, uint32_t length) {
    Partition *p = partition(fd);
    if (!in_range(p, offset, length)) return -1;
    memcpy(buffer, p->bytes.data() + offset, length);
    return 0;
}

int api_flash_write(const void *buffer, int fd, uint32_t offset, uint32_t length, uint8_t) {
    Partition *p = partition(fd);
    if (!in_range(p, offset, length)) return -1;
    memcpy(p->bytes.data() + offset, buffer, length);
    mark(p, offset + length);
    return 0;
}

int api_flash_erase(int fd, uint32_t offset, uint32_t length) {
    Partition *p = partition(fd);
    if (!in_range(p, offset, length)) return -1;
    memset(p->bytes.data() + offset, 0xFF, length);
    return 0;
}

int mtd_get_size(int fd, uint32_t *size) {
    Partition *p = partition(fd);
    if (!p) return 0;
    *size = p->size;
    return 1;
}
