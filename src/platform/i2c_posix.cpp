// The I2C bus devices through the kernel's i2c-dev driver.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/i2c_sys.h"
// <sys/ioctl.h> must come first: the i2c-dev header uses its request macros.
#include <linux/i2c-dev.h>

int i2c_sys_open(const char *path) { return open(path, O_RDWR); }

int i2c_sys_close(int fd) { return close(fd); }

int i2c_sys_select(int fd, int address) { return ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)); }

ssize_t i2c_sys_write(int fd, const void *data, size_t length) { return write(fd, data, length); }

ssize_t i2c_sys_read(int fd, void *buffer, size_t length) { return read(fd, buffer, length); }
