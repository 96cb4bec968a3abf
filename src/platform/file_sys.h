// The system calls of a slot file's write and of its replacement by rename, kept in one file
// (platform/file_sys_posix.cpp) so that unit tests can make any one of them fail on a scratch directory.
#pragma once
#include <cstddef>
#include <sys/types.h>

// open(2): the descriptor, or -1 with errno.
int file_sys_open(const char *path, int flags, mode_t mode);
// write(2): the bytes taken (fewer than asked when the file system fills up), or -1 with errno.
ssize_t file_sys_write(int fd, const void *data, size_t length);
// fsync(2), of a file or of a directory opened for reading: 0, or -1 with errno.
int file_sys_fsync(int fd);
// close(2): 0, or -1 with errno (the descriptor is closed either way).
int file_sys_close(int fd);
// rename(2) and unlink(2): 0, or -1 with errno.
int file_sys_rename(const char *from, const char *to);
int file_sys_unlink(const char *path);

// A descriptor from file_sys_open, closed on every path out of the scope that holds it.
struct UniqueFd {
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) file_sys_close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over, for a close whose result counts.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    int fd_;
};
