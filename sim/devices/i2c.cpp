// Bus switch and EEPROM behaviour on the emulated I2C buses, with every request in the I2C log.
#include "i2c.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "board.h"

namespace {

// Plays the devices on an I2C bus: a switch with one control byte, and an EEPROM that answers only
// while bit 0 of that byte is set. i2c_select just checks and logs an address; the caller passes
// the slave to i2c_write or i2c_read. Both count the transfer, check it against nak_at, ask
// answers whether a device is there, and log one line for success or refusal. The switch setting
// and the EEPROM's pointer persist between transfers, so their order matters.
std::string hex_line(const I2cBus &bus, const char *op, uint16_t address, const uint8_t *data, size_t len) {
    char head[32];
    snprintf(head, sizeof head, "%d %s 0x%02x", bus.number, op, address);
    std::string line = head;
    for (size_t i = 0; i < len; i++) {
        char byte[4];
        snprintf(byte, sizeof byte, " %02x", data[i]);
        line += byte;
    }
    return line;
}

// Whether a device acknowledges address on this bus with the switch as it is set now.
bool answers(const I2cBus &bus, uint16_t address) {
    if (!bus.has_devices) return false;
    if (address == kMuxAddress) return true;
    if (address == kEepromAddress) return (bus.mux_control & 0x01) && bus.eeprom && !bus.eeprom->silent;
    return false;
}

// Logs the refused bytes; reads pass none, so their line ends at the address.
ssize_t nak(const I2cBus &bus, uint16_t slave, const uint8_t *data, size_t len) {
    log_line(*bus.log, hex_line(bus, "nak", slave, data, len));
    return -EIO;
}

}  // namespace

bool open_eeprom(Eeprom &eeprom, const std::string &path, std::string &error) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    eeprom.backing.reset(fd);
    struct stat st;
    if (fstat(fd, &st) < 0) {
        error = "cannot stat " + path + ": " + strerror(errno);
        return false;
    }
    // Only the missing tail is written: a 4000-byte file gets 96 bytes of 0xFF at offset 4000.
    if (st.st_size < static_cast<off_t>(kEepromSize)) {
        std::vector<char> ones(kEepromSize - static_cast<size_t>(st.st_size), '\xff');
        if (pwrite(fd, ones.data(), ones.size(), st.st_size) != static_cast<ssize_t>(ones.size())) {
            error = "cannot extend " + path + " to 4096 bytes";
            return false;
        }
    }
    return true;
}

// Addresses have 7 bits. A larger one leaves slave unchanged and is not logged. Whether a device
// answers shows only at the first transfer.
int i2c_select(I2cBus &bus, unsigned long address, uint16_t &slave) {
    if (address > 0x7f) return -EINVAL;
    slave = static_cast<uint16_t>(address);
    char line[32];
    snprintf(line, sizeof line, "%d slave 0x%02x", bus.number, slave);
    log_line(*bus.log, line);
    return 0;
}

ssize_t i2c_write(I2cBus &bus, uint16_t slave, const uint8_t *data, size_t len) {
    // Reads and writes share this count, and refused transfers use up a number too.
    bool refused = bus.nak_at.count(++bus.transfers) > 0;
    if (refused || !answers(bus, slave)) return nak(bus, slave, data, len);
    if (slave == kMuxAddress) {
        // Of several bytes the last one stays: 0x00 0x01 leaves 0x01.
        if (len > 0) bus.mux_control = data[len - 1];
    } else {
        Eeprom &e = *bus.eeprom;
        // Two address bytes set the counter; the bytes after them are stored from there on.
        if (len >= 2) {
            // 0x12 0x34 gives 0x1234, which wraps to 0x234. A write of just these two bytes sets
            // the position for a following read.
            e.pointer = static_cast<uint16_t>(((data[0] << 8) | data[1]) % kEepromSize);
            for (size_t i = 2; i < len; i++) {
                // Bytes stored before a failure stay stored, and the pointer stays after them.
                if (pwrite(e.backing.fd, &data[i], 1, e.pointer) != 1) return nak(bus, slave, data, len);
                e.pointer = static_cast<uint16_t>((e.pointer + 1) % kEepromSize);
            }
        }
    }
    log_line(*bus.log, hex_line(bus, "write", slave, data, len));
    return static_cast<ssize_t>(len);
}

ssize_t i2c_read(I2cBus &bus, uint16_t slave, uint8_t *data, size_t len) {
    bool refused = bus.nak_at.count(++bus.transfers) > 0;
    if (refused || !answers(bus, slave)) return nak(bus, slave, nullptr, 0);
    if (slave == kMuxAddress) {
        // Every byte of the read is the current control byte, whatever the length.
        memset(data, bus.mux_control, len);
    } else {
        Eeprom &e = *bus.eeprom;
        // Sequential read: the counter advances with every byte and wraps at the end of the array.
        for (size_t i = 0; i < len; i++) {
            if (pread(e.backing.fd, &data[i], 1, e.pointer) != 1) return nak(bus, slave, nullptr, 0);
            e.pointer = static_cast<uint16_t>((e.pointer + 1) % kEepromSize);
        }
    }
    log_line(*bus.log, hex_line(bus, "read", slave, data, len));
    return static_cast<ssize_t>(len);
}
