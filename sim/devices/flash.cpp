// NOR flash rules on a backing file: erased bytes read 0xFF, a write computes old AND new (so a write
// without an erase first shows in the data), an erase sets whole aligned erase blocks back to 0xFF.
#include "flash.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
// <sys/ioctl.h> must come first: the MTD header uses its request macros.
#include <mtd/mtd-user.h>

namespace {

// Serves reads, writes, erases and geometry queries from a backing file and makes chosen requests
// fail. Each such request is counted by take_fault, which decides its fate before the file is
// touched, and is logged before the call returns. The Partition holds all the state: counters,
// faults and, where wipe_dir is set, one erased flag per block. Erases set these flags and writes
// clear them; once all are set, the directory is emptied. open_partition must come first, and
// part.log must be set before any request.
constexpr size_t kChunk = 1 << 20;

// Counts before looking up, so the first request is number 1, and failed requests count too. With
// {"write", 2} the second write fails and the third goes through. Call it once per request, or
// later faults shift.
bool take_fault(Partition &part, const char *op, unsigned long &counter) {
    counter++;
    return part.fail_at.count({op, counter}) > 0;
}

// Callers pass the length asked for, not the length after cutting at the partition's end.
void log_request(const Partition &part, const char *op, uint64_t offset, uint64_t length, bool failed) {
    std::string line = part.name + " " + op + " " + std::to_string(offset) + " " + std::to_string(length);
    if (failed) line += " fail";
    log_line(*part.log, line);
}

int fill_erased(int fd, uint64_t offset, uint64_t length) {
    // One buffer of at most kChunk bytes is reused: 2.5 MiB go out as 1, 1 and 0.5 MiB.
    std::vector<char> ones(static_cast<size_t>(std::min<uint64_t>(length, kChunk)), '\xff');
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, ones.size()));
        ssize_t done = pwrite(fd, ones.data(), n, static_cast<off_t>(offset));
        if (done < 0) return -errno;
        // Without this, a write that makes no progress would loop forever.
        if (done == 0) return -EIO;
        offset += static_cast<uint64_t>(done);
        length -= static_cast<uint64_t>(done);
    }
    return 0;
}

// Returns 0 even when remove fails, because any other value would stop nftw and leave the
// remaining entries.
int remove_entry(const char *path, const struct stat *, int, struct FTW *ftw) {
    if (ftw->level == 0) return 0;  // keep the directory itself: the board has it mounted on /user
    remove(path);
    return 0;
}

// The 16 caps the descriptors nftw holds open, not the depth. FTW_MOUNT keeps the walk on one
// filesystem.
void empty_directory(const std::string &dir) {
    // FTW_PHYS: a link is removed, never followed; FTW_DEPTH: contents before their directory.
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

void note_erase(Partition &part, uint64_t start, uint64_t length) {
    // An empty flag list must leave here: the check below would find no unerased block and wipe at
    // once.
    if (part.wipe_dir.empty() || part.block_erased.empty()) return;
    for (uint64_t b = start / part.erase_size; b < (start + length) / part.erase_size; b++)
        if (b < part.block_erased.size()) part.block_erased[b] = true;
    for (bool erased : part.block_erased)
        if (!erased) return;
    empty_directory(part.wipe_dir);
    // Starts a new round. If the flags stayed set, erasing any single block would empty the
    // directory again.
    part.block_erased.assign(part.block_erased.size(), false);
}

// The last block comes from the last byte, not the end offset: with 131072-byte blocks, 2 bytes at
// 131071 clear blocks 0 and 1. A zero length returns early, as the subtraction would wrap at
// offset 0.
void note_write(Partition &part, uint64_t offset, uint64_t length) {
    if (part.block_erased.empty() || length == 0) return;
    for (uint64_t b = offset / part.erase_size; b <= (offset + length - 1) / part.erase_size; b++)
        if (b < part.block_erased.size()) part.block_erased[b] = false;
}

// A zero erase size is tested before it is used as divisor, and start before size - start, which
// then cannot wrap. A range that fails partway is not noted as erased.
int erase_range(Partition &part, const erase_info_user &req) {
    uint64_t start = req.start, length = req.length;
    uint64_t e = part.erase_size;
    if (e == 0 || length == 0 || start % e != 0 || length % e != 0 || start >= part.size ||
        length > part.size - start)
        return -EINVAL;
    int rc = fill_erased(part.backing.fd, start, length);
    if (rc < 0) return rc;
    note_erase(part, start, length);
    return 0;
}

}  // namespace

// size, erase_size and wipe_dir must already be filled in, as the padding and the flags depend on
// them.
bool open_partition(Partition &part, const std::string &path, std::string &error) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    part.backing.reset(fd);
    struct stat st;
    if (fstat(fd, &st) < 0) {
        error = "cannot stat " + path + ": " + strerror(errno);
        return false;
    }
    uint64_t have = static_cast<uint64_t>(st.st_size);
    if (have < part.size && fill_erased(fd, have, part.size - have) < 0) {
        error = "cannot extend " + path + " to the partition size";
        return false;
    }
    // Blocks start as not erased even if the file holds only 0xFF: a wipe needs erase requests.
    if (!part.wipe_dir.empty() && part.erase_size > 0)
        part.block_erased.assign(static_cast<size_t>(part.size / part.erase_size), false);
    return true;
}

ssize_t partition_read(Partition &part, char *buf, size_t len, off_t offset) {
    if (take_fault(part, "read", part.reads)) {
        log_request(part, "read", static_cast<uint64_t>(offset), len, true);
        return -EIO;
    }
    uint64_t off = static_cast<uint64_t>(offset);
    // A read across the end is cut short, and one at or past it returns 0 bytes.
    size_t n = off >= part.size ? 0 : static_cast<size_t>(std::min<uint64_t>(len, part.size - off));
    ssize_t done = n == 0 ? 0 : pread(part.backing.fd, buf, n, offset);
    // Saved now because writing the log line can change errno.
    int err = done < 0 ? errno : 0;
    log_request(part, "read", off, len, done < 0);
    return done < 0 ? -err : done;
}

ssize_t partition_write(Partition &part, const char *buf, size_t len, off_t offset) {
    uint64_t off = static_cast<uint64_t>(offset);
    if (take_fault(part, "write", part.writes)) {
        log_request(part, "write", off, len, true);
        return -EIO;
    }
    // As the MTD character device: nothing past the end, a write across it is cut short.
    if (off >= part.size && len > 0) {
        log_request(part, "write", off, len, true);
        return -ENOSPC;
    }
    // An empty write past the end also gets here; size - off wraps, but the minimum is still 0.
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, part.size - off));
    std::vector<char> cells(n);
    ssize_t got = n == 0 ? 0 : pread(part.backing.fd, cells.data(), n, offset);
    if (got != static_cast<ssize_t>(n)) {
        log_request(part, "write", off, len, true);
        return -EIO;
    }
    // Bits can only go from 1 to 0: 0xF0 in the file and 0x3C written give 0x30.
    for (size_t i = 0; i < n; i++) cells[i] = static_cast<char>(cells[i] & buf[i]);
    ssize_t done = n == 0 ? 0 : pwrite(part.backing.fd, cells.data(), n, offset);
    int err = done < 0 ? errno : 0;
    log_request(part, "write", off, len, done < 0);
    if (done < 0) return -err;
    note_write(part, off, static_cast<uint64_t>(done));
    return done;
}

int partition_ioctl(Partition &part, unsigned int cmd, void *data) {
    if (cmd == MEMGETINFO) {
        bool fail = take_fault(part, "getinfo", part.getinfos);
        log_request(part, "getinfo", 0, 0, fail);
        if (fail) return -EIO;
        mtd_info_user info;
        // Fields not set below reach the caller as zero.
        memset(&info, 0, sizeof info);
        info.type = MTD_NORFLASH;
        info.flags = MTD_CAP_NORFLASH;
        info.size = part.report_size0 ? 0 : static_cast<uint32_t>(part.size);
        info.erasesize = part.erase_size;
        info.writesize = 1;
        memcpy(data, &info, sizeof info);
        return 0;
    }
    if (cmd == MEMERASE) {
        erase_info_user req;
        memcpy(&req, data, sizeof req);
        bool fail = take_fault(part, "erase", part.erases);
        // An injected fault skips erase_range, so neither the data nor the flags change.
        int rc = fail ? -EIO : erase_range(part, req);
        log_request(part, "erase", req.start, req.length, rc < 0);
        return rc;
    }
    return -ENOTTY;
}
