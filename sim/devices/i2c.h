// The board's two I2C buses as i2c-dev sees them: bus 0 with no devices; bus 1 with the bus switch at
// 0x70 and, behind its channel 0, the 4 KiB VPD EEPROM at 0x52 (two address bytes, high byte first).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <sys/types.h>

#include "devlog.h"
#include "unique_fd.h"

constexpr uint16_t kMuxAddress = 0x70;
constexpr uint16_t kEepromAddress = 0x52;

struct Eeprom {
    UniqueFd backing;      // BOARD/eeprom.bin, read and written through on every transfer
    uint16_t pointer = 0;  // the address counter, kept between transfers like the real part
    bool silent = false;   // never acknowledges its address
};

struct I2cBus {
    int number = 0;
    bool has_devices = false;  // bus 1 carries the switch and the EEPROM
    uint8_t mux_control = 0;   // the switch powers up with every channel disconnected
    Eeprom *eeprom = nullptr;
    const DevLog *log = nullptr;
    unsigned long transfers = 0;     // read and write transfers seen, failed ones included
    std::set<unsigned long> nak_at;  // the nth transfer is not acknowledged (a fault)
};

// Opens the EEPROM's backing file; one shorter than 4096 bytes is extended with 0xFF.
bool open_eeprom(Eeprom &eeprom, const std::string &path, std::string &error);

// The I2C_SLAVE request: stores the 7-bit address in slave; -EINVAL for an address above 0x7f.
int i2c_select(I2cBus &bus, unsigned long address, uint16_t &slave);

// One write or read transfer to slave: the byte count, or -EIO when no device answers.
ssize_t i2c_write(I2cBus &bus, uint16_t slave, const uint8_t *data, size_t len);
ssize_t i2c_read(I2cBus &bus, uint16_t slave, uint8_t *data, size_t len);
