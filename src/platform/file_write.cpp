// The checked file write.
#include "platform/file_write.h"

#include <cerrno>

int write_file_bytes(FILE *file, const void *data, size_t length) {
    // Cleared first, so that errno after a failure is not an earlier call's leftover.
    errno = 0;
    if (fwrite(data, 1, length, file) != length) return 0;
    return fflush(file) == 0 ? 1 : 0;
}
