// The MTD and I2C system calls of the platform layer, answered from memory (see fake_devices.h).
#include "support/fake_devices.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/board_paths.h"
#include "platform/i2c_sys.h"
#include "platform/mtd_sys.h"

// Answers the platform layer's flash and I2C calls from vectors in memory. A flash descriptor
// stands for an index into the partition list, an I2C descriptor for one of two bus states. Each
// read, write or erase is first recorded and checked against the armed fault, then its descriptor
// and target are checked, and only then is the memory touched, so a refused request changes no
// contents. Everything is global and unlocked: state carries over from one test to the next until
// fake_mtd_restore or fake_devices_reset is called.
std::vector<uint8_t> fake_eeprom(8192, 0xFF);
bool fake_i2c_present = false;
std::vector<FakeMtdRequest> fake_mtd_requests;
FakeMtdFault fake_mtd_fault;
std::vector<FakeI2cTransfer> fake_i2c_transfers;
FakeI2cFault fake_i2c_fault;

namespace {

// Descriptors far above what a test process has open, so they are never mistaken for real ones.
constexpr int MTD_FD_BASE = 1000;
constexpr int I2C_FD_BASE = 2000;
constexpr int MUX_ADDRESS = 0x70;
constexpr int EEPROM_ADDRESS = 0x52;

// A descriptor is MTD_FD_BASE plus an index here, so entries are only appended or all cleared
// together. Holding them by pointer keeps references from fake_mtd_add valid while the vector
// grows.
std::vector<std::unique_ptr<FakePartition>> partitions;

// Kept per bus, not per open: opening a bus twice gives the same descriptor and state. pointer is
// the next EEPROM byte to read or write, and it outlasts a transfer so that a read can follow an
// address write.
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
    // mux is a mask with one bit per channel: 0x01 and 0x03 both reach the EEPROM, 0x02 does not.
    return fd == I2C_FD_BASE + 1 && bus.selected == EEPROM_ADDRESS && (bus.mux & 1);
}

unsigned mtd_requests_of[3];  // by FakeMtdOp read, write, erase

// Records a flash request; when the armed fault falls on it, it is marked failed with errno set, and the
// caller returns at once without touching the partition.
FakeMtdRequest &record_mtd(FakeMtdOp op, const FakePartition *p, int64_t offset, size_t length) {
    // Both numbers include this request, which is not in the record yet. After two reads and a
    // write, a second write has of_kind 2 and overall 4.
    unsigned of_kind = ++mtd_requests_of[int(op)];
    unsigned overall = unsigned(fake_mtd_requests.size()) + 1;
    const FakeMtdFault &f = fake_mtd_fault;
    bool hit = f.nth != 0 && (f.op == FakeMtdOp::any ? overall == f.nth : f.op == op && of_kind == f.nth);
    // An unknown descriptor is recorded with an empty path, and a negative offset wraps: -1 shows
    // as 4294967295.
    fake_mtd_requests.push_back({op, p ? p->path : std::string(), uint32_t(offset), uint32_t(length), hit});
    if (hit) errno = f.error;
    // Callers use this reference to mark a later refusal in the same entry; it is good only until
    // the next request grows the vector.
    return fake_mtd_requests.back();
}

void mark_changed(FakePartition &p, size_t begin, size_t end) {
    if (begin >= end) return;
    if (p.changed_begin == p.changed_end) {
        p.changed_begin = begin;
        p.changed_end = end;
        return;
    }
    // One range covers all changes, gaps included: [0, 16) and then [4096, 4112) become [0, 4112).
    // Restoring may refill untouched bytes, but cannot miss a changed one.
    p.changed_begin = std::min(p.changed_begin, begin);
    p.changed_end = std::max(p.changed_end, end);
}

// Records a transfer on a bus; when the armed fault falls on it, it is marked failed with errno set.
FakeI2cTransfer &record_transfer(int fd, const FakeBus *bus, bool write, const void *data, size_t length) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    FakeI2cTransfer t{bus ? fd - I2C_FD_BASE : -1, bus ? bus->selected : -1, write, {}, false};
    if (write) t.bytes.assign(bytes, bytes + length);
    t.failed = fake_i2c_fault.nth != 0 && fake_i2c_transfers.size() + 1 == fake_i2c_fault.nth;
    if (t.failed) errno = fake_i2c_fault.error;
    fake_i2c_transfers.push_back(std::move(t));
    return fake_i2c_transfers.back();
}

}  // namespace

FakePartition &fake_mtd_add(const std::string &path, size_t size, uint32_t erase_size, uint8_t fill) {
    auto p = std::make_unique<FakePartition>();
    p->path = path;
    p->bytes.assign(size, fill);
    p->erase_size = erase_size;
    p->fill = fill;
    partitions.push_back(std::move(p));
    return *partitions.back();
}

FakePartition *fake_mtd_partition(int fd) {
    size_t index = size_t(fd - MTD_FD_BASE);
    if (fd < MTD_FD_BASE || index >= partitions.size()) return nullptr;
    return partitions[index].get();
}

void fake_mtd_put(FakePartition &p, size_t offset, const void *data, size_t length) {
    if (offset >= p.bytes.size()) return;
    size_t n = std::min(length, p.bytes.size() - offset);
    memcpy(p.bytes.data() + offset, data, n);
    mark_changed(p, offset, offset + n);
}

void fake_mtd_restore() {
    for (auto &p : partitions) {
        // Needs the old range, so it runs before the range is emptied below; for an untouched
        // partition the range is empty and nothing is filled.
        std::fill(p->bytes.begin() + ptrdiff_t(p->changed_begin),
                  p->bytes.begin() + ptrdiff_t(p->changed_end), p->fill);
        p->changed_begin = p->changed_end = 0;
        p->erases = 0;
    }
    fake_mtd_requests.clear();
    fake_mtd_fault = FakeMtdFault();
    for (unsigned &n : mtd_requests_of) n = 0;
}

// Unlike fake_mtd_restore, this destroys the partitions: references to them dangle, and an old
// descriptor gets EBADF until a newly added partition takes over its index.
void fake_devices_reset() {
    partitions.clear();
    fake_eeprom.assign(8192, 0xFF);
    fake_i2c_present = false;
    for (FakeBus &bus : buses) bus = FakeBus();
    fake_mtd_requests.clear();
    fake_mtd_fault = FakeMtdFault();
    for (unsigned &n : mtd_requests_of) n = 0;
    fake_i2c_transfers.clear();
    fake_i2c_fault = FakeI2cFault();
}

int mtd_sys_open(const char *path, int) {
    for (size_t i = 0; i < partitions.size(); i++)
        if (partitions[i]->path == path) return MTD_FD_BASE + int(i);
    errno = ENOENT;
    return -1;
}

ssize_t mtd_sys_pread(int fd, void *buffer, size_t length, off_t offset) {
    FakePartition *p = fake_mtd_partition(fd);
    FakeMtdRequest &request = record_mtd(FakeMtdOp::read, p, offset, length);
    if (request.failed) return -1;
    if (!p || offset < 0) {
        request.failed = true;
        errno = p ? EINVAL : EBADF;
        return -1;
    }
    // Reading at or past the end is an end of file, not a failure. A read across the end is cut
    // short: 20 bytes at offset 90 of a 100-byte partition return 10.
    if (size_t(offset) >= p->bytes.size()) return 0;
    size_t n = std::min(length, p->bytes.size() - size_t(offset));
    memcpy(buffer, p->bytes.data() + offset, n);
    return ssize_t(n);
}

ssize_t mtd_sys_pwrite(int fd, const void *buffer, size_t length, off_t offset) {
    FakePartition *p = fake_mtd_partition(fd);
    FakeMtdRequest &request = record_mtd(FakeMtdOp::write, p, offset, length);
    if (request.failed) return -1;
    if (!p || offset < 0) {
        request.failed = true;
        errno = p ? EINVAL : EBADF;
        return -1;
    }
    // Here a write differs from a read: starting at or past the end fails with ENOSPC, while one
    // that starts inside and runs over is cut short and returns the smaller count.
    if (size_t(offset) >= p->bytes.size()) {
        request.failed = true;
        errno = ENOSPC;
        return -1;
    }
    size_t n = std::min(length, p->bytes.size() - size_t(offset));
    const uint8_t *data = static_cast<const uint8_t *>(buffer);
    // A write only clears bits; eight bytes at a time, so that writing whole partitions stays cheap.
    uint8_t *stored = p->bytes.data() + offset;
    // Stored 0xF0 written with 0x3C becomes 0x30. The AND works bit by bit, so byte order does not
    // matter, and memcpy allows buffers of any alignment. The second loop takes the last 0 to 7
    // bytes.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word, with;
        memcpy(&word, stored + i, 8);
        memcpy(&with, data + i, 8);
        word &= with;
        memcpy(stored + i, &word, 8);
    }
    for (; i < n; i++) stored[i] &= data[i];
    mark_changed(*p, size_t(offset), size_t(offset) + n);
    return ssize_t(n);
}

int mtd_sys_erase(int fd, uint32_t start, uint32_t length) {
    FakePartition *p = fake_mtd_partition(fd);
    FakeMtdRequest &request = record_mtd(FakeMtdOp::erase, p, start, length);
    if (request.failed) return -1;
    if (!p) {
        request.failed = true;
        errno = EBADF;
        return -1;
    }
    // The sum is taken in 64 bits because in 32 bits it could wrap: start 0xFFFF0000 with length
    // 0x10000 would give 0 and pass as inside the partition.
    if (start % p->erase_size != 0 || length % p->erase_size != 0 ||
        uint64_t(start) + length > p->bytes.size()) {
        request.failed = true;
        errno = EINVAL;
        return -1;
    }
    // Erased bytes become 0xFF even where fill is something else, so the range is marked for
    // fake_mtd_restore to put fill back.
    memset(p->bytes.data() + start, 0xFF, length);
    mark_changed(*p, start, size_t(start) + length);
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
    // Only the selection is dropped. The switch keeps its channels and the EEPROM its pointer, so
    // a reopened bus finds them as they were left.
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
    FakeI2cTransfer &transfer = record_transfer(fd, bus, true, data, length);
    if (transfer.failed) return -1;
    if (!bus) {
        transfer.failed = true;
        errno = EBADF;
        return -1;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // The switch has a single register, so the last byte of a longer write wins. It is tested
    // before the EEPROM because it must answer whatever channel is connected.
    if (fd == I2C_FD_BASE + 1 && bus->selected == MUX_ADDRESS && length >= 1) {
        bus->mux = bytes[length - 1];
        return ssize_t(length);
    }
    if (!eeprom_reachable(fd, *bus) || length < 2) {
        transfer.failed = true;
        errno = ENXIO;
        return -1;
    }
    // The address comes high byte first and wraps at the EEPROM's size: 0x20 0x05 is 8197, which
    // becomes 5 in 8192 bytes. A two-byte write stores nothing and only sets the pointer for a
    // later read.
    bus->pointer = uint16_t((bytes[0] << 8 | bytes[1]) % fake_eeprom.size());
    for (size_t i = 2; i < length; i++) {
        fake_eeprom[bus->pointer] = bytes[i];
        bus->pointer = uint16_t((bus->pointer + 1) % fake_eeprom.size());
    }
    return ssize_t(length);
}

ssize_t i2c_sys_read(int fd, void *buffer, size_t length) {
    FakeBus *bus = bus_of(fd);
    // Recorded with no bytes, since none are known yet; they are filled in at the end, once the
    // read has succeeded.
    FakeI2cTransfer &transfer = record_transfer(fd, bus, false, nullptr, 0);
    if (transfer.failed) return -1;
    if (!bus) {
        transfer.failed = true;
        errno = EBADF;
        return -1;
    }
    if (!eeprom_reachable(fd, *bus)) {
        transfer.failed = true;
        errno = ENXIO;
        return -1;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    for (size_t i = 0; i < length; i++) {
        out[i] = fake_eeprom[bus->pointer];
        bus->pointer = uint16_t((bus->pointer + 1) % fake_eeprom.size());
    }
    transfer.bytes.assign(out, out + length);
    return ssize_t(length);
}
