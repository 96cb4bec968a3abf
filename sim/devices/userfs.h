// The persistent filesystem (BOARD/user) passed through the emulator's mount as its directory `user`, so
// that the emulator sees every write the board makes under /user and can cut the power at an exact byte.
#pragma once

#include <cstdint>
#include <fuse.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Each takes the real path (BOARD/user/...) and returns 0 (or a byte count) or -errno, as FUSE wants.
int user_getattr(const std::string &real, struct stat *st, int fd);
int user_readdir(const std::string &real, void *buf, fuse_fill_dir_t fill);
int user_readlink(const std::string &real, char *buf, size_t size);
int user_mkdir(const std::string &real, mode_t mode);
int user_unlink(const std::string &real);
int user_rmdir(const std::string &real);
int user_symlink(const char *target, const std::string &real);
int user_rename(const std::string &from, const std::string &to, unsigned int flags);
int user_link(const std::string &from, const std::string &to);
int user_chmod(const std::string &real, mode_t mode, int fd);
int user_chown(const std::string &real, uid_t uid, gid_t gid, int fd);
int user_truncate(const std::string &real, off_t size, int fd);
int user_utimens(const std::string &real, const struct timespec tv[2], int fd);
int user_statfs(const std::string &real, struct statvfs *st);
// open and create: the descriptor, or -errno.
int user_open(const std::string &real, int flags, mode_t mode);

// Removes what is left under root of files that were removed (or renamed over) while open when the
// emulator was last killed (a clean stop removes them itself), as the board's file system drops such files
// when it is mounted again. A listing never shows them (user_readdir).
void user_drop_removed(const std::string &root);
bool removed_while_open(const char *name);
