// In-memory stand-ins for the board's MTD partitions and I2C buses, linked into the unit test binaries in
// place of platform/mtd_posix.cpp and platform/i2c_posix.cpp: the flash and EEPROM logic above the system
// calls runs unchanged, on success paths too, without root or devices.
#pragma once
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
};

// Adds a partition that mtd_sys_open(path) opens; every byte starts as fill. The reference stays valid until
// fake_devices_reset.
FakePartition &fake_mtd_add(const std::string &path, size_t size, uint32_t erase_size, uint8_t fill = 0xFF);
// The partition behind a descriptor from mtd_sys_open; nullptr for any other descriptor.
FakePartition *fake_mtd_partition(int fd);

// The VPD EEPROM behind the bus switch (address 0x70) on bus 1, on the switch's channel 0 at address 0x52,
// with two address bytes; 8 KiB, 0xFF when new. A device that is not there does not answer (ENXIO).
extern std::vector<uint8_t> fake_eeprom;
// Whether the bus devices open; by default they do not, as on a desk machine.
extern bool fake_i2c_present;

// Removes every partition, sets the EEPROM back to 0xFF and the buses to absent.
void fake_devices_reset();
