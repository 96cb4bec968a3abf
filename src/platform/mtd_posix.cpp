// The MTD partition devices through the kernel's MTD character driver.
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/mtd_sys.h"
// <sys/ioctl.h> must come first: the MTD header uses its request macros.
#include <mtd/mtd-user.h>

int mtd_sys_open(const char *path, int flags) { return open(path, flags); }

ssize_t mtd_sys_pread(int fd, void *buffer, size_t length, off_t offset) {
    return pread(fd, buffer, length, offset);
}

ssize_t mtd_sys_pwrite(int fd, const void *buffer, size_t length, off_t offset) {
    return pwrite(fd, buffer, length, offset);
}

int mtd_sys_erase(int fd, uint32_t start, uint32_t length) {
    erase_info_user erase;
    erase.start = start;
    erase.length = length;
    return ioctl(fd, MEMERASE, &erase) < 0 ? -1 : 0;
}

int mtd_sys_info(int fd, uint32_t *size, uint32_t *erase_size) {
    mtd_info_user info;
    memset(&info, 0, sizeof info);
    if (ioctl(fd, MEMGETINFO, &info) < 0) return -1;
    *size = info.size;
    *erase_size = info.erasesize;
    return 0;
}
