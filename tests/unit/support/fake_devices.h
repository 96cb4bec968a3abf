// In-memory stand-ins for the board's MTD partitions and I2C buses, linked into the unit test binaries in
// place of platform/mtd_posix.cpp and platform/i2c_posix.cpp: the flash and EEPROM logic above the system
// calls runs unchanged, on success paths too, without root or devices.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A NOR flash partition: an erase sets whole erase blocks to 0xFF, a write only clears bits (the stored byte
// becomes old & new), so a block that was not erased first shows it.
struct FakePartition {
    std::string path;
    std::vector<uint8_t> bytes;
    uint32_t erase_size;
    unsigned erases = 0;  // erase requests that succeeded
    uint8_t fill = 0xFF;  // what every byte started as
    // Bytes outside [changed_begin, changed_end) still hold fill unless a test set them directly.
    size_t changed_begin = 0, changed_end = 0;
};

// Adds a partition that mtd_sys_open(path) opens; every byte starts as fill. The reference stays valid until
// fake_devices_reset.
FakePartition &fake_mtd_add(const std::string &path, size_t size, uint32_t erase_size, uint8_t fill = 0xFF);
// The partition behind a descriptor from mtd_sys_open; nullptr for any other descriptor.
FakePartition *fake_mtd_partition(int fd);
// Copies bytes into the partition from offset on, as far as it reaches, as an erase and a write there would
// leave them, without a request being recorded.
void fake_mtd_put(FakePartition &p, size_t offset, const void *data, size_t length);
// Sets the bytes that writes, erases and fake_mtd_put changed back to each partition's fill, its erase count
// to 0, and clears the flash requests, their counts and the fault: the partitions (and their descriptors)
// stay, and only what was changed costs time. The EEPROM and the buses are left as they are.
void fake_mtd_restore();

// The flash requests the partitions were sent, in order, since fake_devices_reset: one per pread, pwrite and
// erase request (the geometry query is not one), as the board's MTD driver would receive them.
enum class FakeMtdOp { read, write, erase, any };
struct FakeMtdRequest {
    FakeMtdOp op;
    std::string path;
    uint32_t offset, length;
    bool failed;
};
extern std::vector<FakeMtdRequest> fake_mtd_requests;

// A flash request that fails: the nth (counted from 1) of kind op, or of all kinds together for
// FakeMtdOp::any, since fake_devices_reset, failed requests included. It fails with error and changes
// nothing, so the partition shows what the steps before it left. nth 0: no request fails.
struct FakeMtdFault {
    FakeMtdOp op = FakeMtdOp::any;
    unsigned nth = 0;
    int error = EIO;
};
extern FakeMtdFault fake_mtd_fault;

// The VPD EEPROM behind the bus switch (address 0x70) on bus 1, on the switch's channel 0 at address 0x52,
// with two address bytes; 8 KiB, 0xFF when new. A device that is not there does not answer (ENXIO).
extern std::vector<uint8_t> fake_eeprom;
// Whether the bus devices open; by default they do not, as on a desk machine.
extern bool fake_i2c_present;

// The I2C transfers (reads and writes, not the I2C_SLAVE selections) on either bus since fake_devices_reset,
// in order: the 7-bit address selected, the bytes written or read, and whether the transfer failed.
struct FakeI2cTransfer {
    int bus;
    int address;
    bool write;
    std::vector<uint8_t> bytes;  // for a failed write the bytes it tried to send; for a failed read none
    bool failed;
};
extern std::vector<FakeI2cTransfer> fake_i2c_transfers;

// The nth transfer (counted from 1 over both buses since fake_devices_reset) is not acknowledged: it fails
// with error and changes nothing (the switch keeps its channels, the EEPROM its address and bytes). nth 0:
// every device that is there answers.
struct FakeI2cFault {
    unsigned nth = 0;
    int error = EIO;
};
extern FakeI2cFault fake_i2c_fault;

// Removes every partition, sets the EEPROM back to 0xFF and the buses to absent, and clears the records and
// the faults.
void fake_devices_reset();
