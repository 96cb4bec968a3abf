// The MTD and I2C system calls of the platform layer, answered from memory (see fake_devices.h).
#include "support/fake_devices.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/board_paths.h"
#include "platform/i2c_sys.h"
#include "platform/mtd_sys.h"

std::vector<uint8_t> fake_eeprom(8192, 0xFF);
bool fake_i2c_present = false;

namespace {

// Descriptors far above what a test process has open, so they are never mistaken for real ones.
constexpr int MTD_FD_BASE = 1000;
constexpr int I2C_FD_BASE = 2000;
constexpr int MUX_ADDRESS = 0x70;
constexpr int EEPROM_ADDRESS = 0x52;

std::vector<std::unique_ptr<FakePartition>> partitions;

struct FakeBus {
    int selected = -1;
    uint8_t mux = 0;
    uint16_t pointer = 0;
};
FakeBus buses[2];

FakeBus *bus_of(int fd) {
    if (fd < I2C_FD_BASE || fd >= I2C_FD_BASE + 2) return nullptr;
    return &buses[fd - I2C_FD_BASE];
}

// The EEPROM answers only on bus 1 with the switch's channel 0 connected.
bool eeprom_reachable(int fd, const FakeBus &bus) {
    return fd == I2C_FD_BASE + 1 && bus.selected == EEPROM_ADDRESS && (bus.mux & 1);
}

}  // namespace

FakePartition &fake_mtd_add(const std::string &path, size_t size, uint32_t erase_size, uint8_t fill) {
    auto p = std::make_unique<FakePartition>();
    p->path = path;
    p->bytes.assign(size, fill);
    p->erase_size = erase_size;
    partitions.push_back(std::move(p));
    return *partitions.back();
}

FakePartition *fake_mtd_partition(int fd) {
    size_t index = size_t(fd - MTD_FD_BASE);
    if (fd < MTD_FD_BASE || index >= partitions.size()) return nullptr;
    return partitions[index].get();
}

void fake_devices_reset() {
    partitions.clear();
    fake_eeprom.assign(8192, 0xFF);
    fake_i2c_present = false;
    for (FakeBus &bus : buses) bus = FakeBus();
}

int mtd_sys_open(const char *path, int) {
    for (size_t i = 0; i < partitions.size(); i++)
        if (partitions[i]->path == path) return MTD_FD_BASE + int(i);
    errno = ENOENT;
    return -1;
}

ssize_t mtd_sys_pread(int fd, void *buffer, size_t length, off_t offset) {
    FakePartition *p = fake_mtd_partition(fd);
    if (!p || offset < 0) {
        errno = p ? EINVAL : EBADF;
        return -1;
    }
    if (size_t(offset) >= p->bytes.size()) return 0;
    size_t n = std::min(length, p->bytes.size() - size_t(offset));
    memcpy(buffer, p->bytes.data() + offset, n);
    return ssize_t(n);
}

ssize_t mtd_sys_pwrite(int fd, const void *buffer, size_t length, off_t offset) {
    FakePartition *p = fake_mtd_partition(fd);
    if (!p || offset < 0) {
        errno = p ? EINVAL : EBADF;
        return -1;
    }
    if (size_t(offset) >= p->bytes.size()) {
        errno = ENOSPC;
        return -1;
    }
    size_t n = std::min(length, p->bytes.size() - size_t(offset));
    const uint8_t *data = static_cast<const uint8_t *>(buffer);
    for (size_t i = 0; i < n; i++) p->bytes[size_t(offset) + i] &= data[i];
    return ssize_t(n);
}

int mtd_sys_erase(int fd, uint32_t start, uint32_t length) {
    FakePartition *p = fake_mtd_partition(fd);
    if (!p) {
        errno = EBADF;
        return -1;
    }
    if (start % p->erase_size != 0 || length % p->erase_size != 0 || uint64_t(start) + length > p->bytes.size()) {
        errno = EINVAL;
        return -1;
    }
    memset(p->bytes.data() + start, 0xFF, length);
    p->erases++;
    return 0;
}

int mtd_sys_info(int fd, uint32_t *size, uint32_t *erase_size) {
    FakePartition *p = fake_mtd_partition(fd);
    if (!p) {
        errno = EBADF;
        return -1;
    }
    *size = uint32_t(p->bytes.size());
    *erase_size = p->erase_size;
    return 0;
}

int i2c_sys_open(const char *path) {
    for (int bus = 0; bus < 2; bus++) {
        char name[32];
        snprintf(name, sizeof name, I2C_BUS_PATH_FORMAT, bus);
        if (fake_i2c_present && strcmp(path, name) == 0) return I2C_FD_BASE + bus;
    }
    errno = ENOENT;
    return -1;
}

int i2c_sys_close(int fd) {
    FakeBus *bus = bus_of(fd);
    if (!bus) {
        errno = EBADF;
        return -1;
    }
    bus->selected = -1;
    return 0;
}

int i2c_sys_select(int fd, int address) {
    FakeBus *bus = bus_of(fd);
    if (!bus) {
        errno = EBADF;
        return -1;
    }
    bus->selected = address;
    return 0;
}

ssize_t i2c_sys_write(int fd, const void *data, size_t length) {
    FakeBus *bus = bus_of(fd);
    if (!bus) {
        errno = EBADF;
        return -1;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    if (fd == I2C_FD_BASE + 1 && bus->selected == MUX_ADDRESS && length >= 1) {
        bus->mux = bytes[length - 1];
        return ssize_t(length);
    }
    if (!eeprom_reachable(fd, *bus) || length < 2) {
        errno = ENXIO;
        return -1;
    }
    bus->pointer = uint16_t((bytes[0] << 8 | bytes[1]) % fake_eeprom.size());
    for (size_t i = 2; i < length; i++) {
        fake_eeprom[bus->pointer] = bytes[i];
        bus->pointer = uint16_t((bus->pointer + 1) % fake_eeprom.size());
    }
    return ssize_t(length);
}

ssize_t i2c_sys_read(int fd, void *buffer, size_t length) {
    FakeBus *bus = bus_of(fd);
    if (!bus) {
        errno = EBADF;
        return -1;
    }
    if (!eeprom_reachable(fd, *bus)) {
        errno = ENXIO;
        return -1;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    for (size_t i = 0; i < length; i++) {
        out[i] = fake_eeprom[bus->pointer];
        bus->pointer = uint16_t((bus->pointer + 1) % fake_eeprom.size());
    }
    return ssize_t(length);
}
