// An emulated NOR flash partition behind a backing file (BOARD/flash/<name>.bin): reads, writes that can
// only clear bits, erase-block erases, and the MTD geometry query.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "devlog.h"
#include "unique_fd.h"

struct Partition {
    std::string name;  // "kernel", "user-char", ...
    UniqueFd backing;
    uint64_t size = 0;
    uint32_t erase_size = 0;
    bool report_size0 = false;
    unsigned long reads = 0, writes = 0, erases = 0, getinfos = 0;  // requests seen, per kind
    std::set<std::pair<std::string, unsigned long>> fail_at;        // {op, n}: the nth request fails
    // Only for user-char: the persistent filesystem's content, emptied once every erase block has been
    // erased (and not written since), as erasing the partition wipes the jffs2 filesystem on it.
    std::string wipe_dir;
    std::vector<bool> block_erased;
    const DevLog *log = nullptr;
};

// Opens the backing file read-write; a file shorter than the partition is extended with erased bytes.
// False with a message in error when it cannot be opened.
bool open_partition(Partition &part, const std::string &path, std::string &error);

// Each returns the byte count, or -errno; every call appends its line to the flash log.
ssize_t partition_read(Partition &part, char *buf, size_t len, off_t offset);
ssize_t partition_write(Partition &part, const char *buf, size_t len, off_t offset);

// MEMGETINFO and MEMERASE; data is the request's argument record. 0, or -errno (-ENOTTY for others).
int partition_ioctl(Partition &part, unsigned int cmd, void *data);
