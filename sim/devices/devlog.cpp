// Append-only traffic logs of the device emulator.
#include "devlog.h"

#include <cerrno>
#include <fcntl.h>

int open_log(DevLog &log, const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    log.file.reset(fd);
    return 0;
}

void log_line(const DevLog &log, const std::string &line) {
    if (!log.file.valid()) return;
    std::string text = line + "\n";
    // A log that cannot be written must not change what the device answers.
    ssize_t done = write(log.file.fd, text.data(), text.size());
    (void)done;
}
