// Plain pass-through of BOARD/user: each request is the same call on the backing path, links never
// followed.
#include "userfs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

int result(int rc) { return rc < 0 ? -errno : rc; }

// libfuse keeps a file that is removed, or renamed over, while it is open under a name of this form in its
// directory until it is closed. The board's file system keeps such a file under no name at all: it is left
// out of every listing, and dropped when the file system is mounted again.
constexpr char kHiddenPrefix[] = ".fuse_hidden";

}  // namespace

void user_drop_removed(const std::string &root) {
    nftw(
        root.c_str(),
        [](const char *path, const struct stat *, int type, struct FTW *at) {
            if (type == FTW_F && removed_while_open(path + at->base)) unlink(path);
            return 0;
        },
        16, FTW_PHYS);
}

int user_getattr(const std::string &real, struct stat *st, int fd) {
    return result(fd >= 0 ? fstat(fd, st) : lstat(real.c_str(), st));
}

bool removed_while_open(const char *name) { return strncmp(name, kHiddenPrefix, strlen(kHiddenPrefix)) == 0; }

int user_readdir(const std::string &real, void *buf, fuse_fill_dir_t fill) {
    DIR *dir = opendir(real.c_str());
    if (!dir) return -errno;
    while (struct dirent *e = readdir(dir)) {
        if (removed_while_open(e->d_name)) continue;
        struct stat st = {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    closedir(dir);
    return 0;
}

int user_readlink(const std::string &real, char *buf, size_t size) {
    if (size == 0) return -EINVAL;
    ssize_t n = readlink(real.c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int user_mkdir(const std::string &real, mode_t mode) { return result(mkdir(real.c_str(), mode)); }

int user_unlink(const std::string &real) { return result(unlink(real.c_str())); }

int user_rmdir(const std::string &real) { return result(rmdir(real.c_str())); }

int user_symlink(const char *target, const std::string &real) {
    return result(symlink(target, real.c_str()));
}

int user_rename(const std::string &from, const std::string &to, unsigned int flags) {
    return result(renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

int user_link(const std::string &from, const std::string &to) {
    return result(link(from.c_str(), to.c_str()));
}

int user_chmod(const std::string &real, mode_t mode, int fd) {
    return result(fd >= 0 ? fchmod(fd, mode) : chmod(real.c_str(), mode));
}

int user_chown(const std::string &real, uid_t uid, gid_t gid, int fd) {
    return result(fd >= 0 ? fchown(fd, uid, gid) : lchown(real.c_str(), uid, gid));
}

int user_truncate(const std::string &real, off_t size, int fd) {
    return result(fd >= 0 ? ftruncate(fd, size) : truncate(real.c_str(), size));
}

int user_utimens(const std::string &real, const struct timespec tv[2], int fd) {
    return result(fd >= 0 ? futimens(fd, tv) : utimensat(AT_FDCWD, real.c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int user_statfs(const std::string &real, struct statvfs *st) { return result(statvfs(real.c_str(), st)); }

int user_open(const std::string &real, int flags, mode_t mode) {
    int fd = open(real.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    return fd < 0 ? -errno : fd;
}
