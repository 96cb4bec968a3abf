// VPD EEPROM access over the I2C character devices: the bus switch on bus 1 connects the EEPROM for
// each access and disconnects it afterwards.
#include "platform/i2c.h"

#include <cerrno>
#include <cstdio>

#include "platform/board_paths.h"
#include "platform/i2c_sys.h"
#include "platform/pause.h"

int i2c_file[2] = {0, 0};

namespace {

constexpr int kVpdBus = 1;
constexpr int kMuxAddress = 0x70;
constexpr int kEepromDevice = 0xA4;  // 8-bit form of the EEPROM's address 0x52
constexpr int kEepromAddress = kEepromDevice >> 1;
constexpr unsigned kWritePause = 100000;  // microseconds

// 0 means not open and a negative value a failed open. A bus that is not open is never handed to the
// kernel: descriptor 0 is the console, and a transfer there would reach the operator's terminal.
int bus_fd(int bus) { return i2c_file[bus] > 0 ? i2c_file[bus] : -1; }

// The I2C_SLAVE request on a bus; -1 with errno EBADF when the bus is not open.
int select_device(int bus, int address) {
    int fd = bus_fd(bus);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return i2c_sys_select(fd, address);
}

int write_mux(uint8_t control) {
    int fd = bus_fd(kVpdBus);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    select_device(kVpdBus, kMuxAddress);
    return static_cast<int>(i2c_sys_write(fd, &control, 1));
}

int setup_mux(int channel) { return write_mux(static_cast<uint8_t>(1u << channel)); }

int clear_mux() { return write_mux(0x00); }

// 1 when count bytes landed in buffer, 0 when any step failed.
int i2c_read(int bus, int device, uint16_t offset, int count, int address_bytes, uint8_t *buffer) {
    uint8_t address[2];
    size_t address_len = 0;
    if (address_bytes == 2) address[address_len++] = static_cast<uint8_t>(offset >> 8);
    address[address_len++] = static_cast<uint8_t>(offset & 0xFF);

    if (select_device(bus, device >> 1) < 0) {
        printf("I2C error when setting bus %d, device 0x%x: %d\n", bus, device, errno);
        return 0;
    }
    int fd = bus_fd(bus);
    if (i2c_sys_write(fd, address, address_len) < 0) {
        printf("I2C error - device 0x%x writing bus %d offset %d: %d\n", device, bus, offset, errno);
        return 0;
    }
    // A negative count would let the read run past the caller's buffer.
    errno = count < 0 ? EINVAL : 0;
    ssize_t got = count < 0 ? -1 : i2c_sys_read(fd, buffer, static_cast<size_t>(count));
    if (count < 0 || got != count) {
        printf("I2C error - device 0x%x @ %d, %d bytes : %d\n", device, offset, count, errno);
        return 0;
    }
    return 1;
}

int get_vpd_offset(uint16_t offset, int count, uint8_t *buffer) {
    setup_mux(0);
    int result = i2c_read(kVpdBus, kEepromDevice, offset, count, 2, buffer);
    clear_mux();
    return result;
}

// 3 (the bytes written) on success, negative when the selection or the write failed.
int set_vpd_offset(uint16_t offset, uint8_t value) {
    setup_mux(0);
    const uint8_t data[3] = {static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset & 0xFF), value};
    int result = select_device(kVpdBus, kEepromAddress);
    if (result < 0) {
        printf("I2C error when setting bus %d: %d\n", kVpdBus, errno);
    } else {
        result = static_cast<int>(i2c_sys_write(bus_fd(kVpdBus), data, sizeof data));
        int write_errno = errno;
        // The EEPROM is busy with its internal write cycle for a while after the transfer.
        pause_microseconds(kWritePause);
        if (result < 0) printf("I2C error when writing bus %d offset %d: %d\n", kVpdBus, offset, write_errno);
    }
    clear_mux();
    return result;
}

}  // namespace

int api_i2c_init() {
    for (int bus = 0; bus < 2; bus++) {
        char name[32];
        snprintf(name, sizeof name, I2C_BUS_PATH_FORMAT, bus);
        i2c_file[bus] = i2c_sys_open(name);
        if (i2c_file[bus] < 0) {
            printf("ERROR: driver %s couldn't be opened\n", name);
            return -1;
        }
    }
    return 0;
}

// A bus whose open failed holds a negative value; it is marked 0 as well, so both read as not open.
int api_i2c_close() {
    for (int &fd : i2c_file) {
        if (fd > 0) i2c_sys_close(fd);
        fd = 0;
    }
    return 0;
}

int api_get_image() {
    uint8_t value = 0;
    get_vpd_offset(VPD_SELECTED_IMAGE, 1, &value);
    return value;
}

int api_set_image(int slot) { return set_vpd_offset(VPD_SELECTED_IMAGE, static_cast<uint8_t>(slot & 0xFF)); }

int api_set_booted_image(int which) {
    return set_vpd_offset(VPD_BOOTED_IMAGE, static_cast<uint8_t>(which & 0xFF));
}

int api_get_usbboot() {
    uint8_t value = 0;
    get_vpd_offset(VPD_USB_BOOT, 1, &value);
    return value;
}

int api_eeprom_read(uint8_t *buffer, uint16_t offset, int count) {
    return get_vpd_offset(offset, count, buffer);
}
