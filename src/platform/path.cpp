// The board's one test of a path before it is used.
#include "platform/path.h"

#include <sys/stat.h>

bool path_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}
