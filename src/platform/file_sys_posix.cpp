// The file system calls of the slot write, straight to the kernel.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "platform/file_sys.h"

int file_sys_open(const char *path, int flags, mode_t mode) { return open(path, flags | O_CLOEXEC, mode); }

ssize_t file_sys_write(int fd, const void *data, size_t length) { return write(fd, data, length); }

int file_sys_fsync(int fd) { return fsync(fd); }

int file_sys_close(int fd) { return close(fd); }

int file_sys_rename(const char *from, const char *to) { return rename(from, to); }

int file_sys_unlink(const char *path) { return unlink(path); }
