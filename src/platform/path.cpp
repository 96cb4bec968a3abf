// The board's one test of a path before it is used.
#include "platform/path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

bool path_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool remove_stale_file(const char *path) {
    if (unlink(path) == 0 || errno == ENOENT) return true;
    printf("Cannot remove %s: %s\n", path, strerror(errno));
    return false;
}
