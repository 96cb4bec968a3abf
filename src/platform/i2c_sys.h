// The system calls on the I2C bus devices, kept in one file (platform/i2c_posix.cpp) so that the EEPROM
// logic above them can run on an in-memory bus in unit tests.
#pragma once
#include <cstddef>
#include <sys/types.h>

// open(2) of a bus device: the descriptor, or -1 with errno.
int i2c_sys_open(const char *path);
int i2c_sys_close(int fd);
// The I2C_SLAVE request: later reads and writes on the bus go to the device at this 7-bit address.
int i2c_sys_select(int fd, int address);
// One transfer to or from the selected device: bytes transferred, or -1 with errno.
ssize_t i2c_sys_write(int fd, const void *data, size_t length);
ssize_t i2c_sys_read(int fd, void *buffer, size_t length);
