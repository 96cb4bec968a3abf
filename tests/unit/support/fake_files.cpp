// The slot write's file system calls on the real files, recorded and failed on demand (see fake_files.h).
#include "support/fake_files.h"

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include "platform/file_sys.h"

// Carries out the file system calls for real, unless a fault is armed for them, and keeps a record
// of each. Every call first asks fault_for whether it is the one to fail; a refused call goes
// through refuse, a real one through record, and both leave errno as the caller should see it. The
// map from descriptors to paths lets write, fsync and close be recorded by path.
std::vector<FakeFileCall> fake_file_calls;
std::vector<FakeFileFault> fake_file_faults;

namespace {

std::map<int, std::string> open_paths;
unsigned calls_of[6];  // by FakeFileOp
bool fail_next_write = false;
int next_write_error = 0;

// Counts a call of its kind; the fault that falls on it, or nullptr.
const FakeFileFault *fault_for(FakeFileOp op) {
    // Counted before any fault is looked for, so refused calls count too. If two faults name the
    // same call, the first in the list wins.
    unsigned n = ++calls_of[int(op)];
    for (const FakeFileFault &f : fake_file_faults)
        if (f.op == op && f.nth == n) return &f;
    return nullptr;
}

long record(FakeFileOp op, const std::string &path, long result, const std::string &to = "") {
    // Saved before push_back, whose allocation may change errno, and put back afterwards. A
    // success leaves errno 0.
    int error = result < 0 ? errno : 0;
    fake_file_calls.push_back({op, path, to, result, error});
    errno = error;
    return result;
}

long refuse(FakeFileOp op, const std::string &path, int error, const std::string &to = "") {
    errno = error;
    return record(op, path, -1, to);
}

std::string path_of(int fd) {
    auto it = open_paths.find(fd);
    return it == open_paths.end() ? std::string() : it->second;
}

}  // namespace

// open_paths is left alone: a descriptor still open across a reset stays in fake_files_open_count.
void fake_files_reset() {
    fake_file_calls.clear();
    fake_file_faults.clear();
    for (unsigned &n : calls_of) n = 0;
    fail_next_write = false;
}

size_t fake_files_open_count() { return open_paths.size(); }

int file_sys_open(const char *path, int flags, mode_t mode) {
    if (const FakeFileFault *f = fault_for(FakeFileOp::open))
        return int(refuse(FakeFileOp::open, path, f->error));
    int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0) open_paths[fd] = path;
    return int(record(FakeFileOp::open, path, fd));
}

ssize_t file_sys_write(int fd, const void *data, size_t length) {
    const FakeFileFault *f = fault_for(FakeFileOp::write);
    // Comes after fault_for, so this failing write is counted as well. It fails whichever
    // descriptor it is for.
    if (fail_next_write) {
        fail_next_write = false;
        return refuse(FakeFileOp::write, path_of(fd), next_write_error);
    }
    // With partial 3, a 10-byte write stores 3 bytes, returns 3 and arms the next write to fail. A
    // partial that is not below length cannot shorten anything, so the write is refused outright.
    if (f && f->partial > 0 && f->partial < length) {
        fail_next_write = true;
        next_write_error = f->error;
        length = f->partial;
    } else if (f) {
        return refuse(FakeFileOp::write, path_of(fd), f->error);
    }
    return record(FakeFileOp::write, path_of(fd), write(fd, data, length));
}

int file_sys_fsync(int fd) {
    if (const FakeFileFault *f = fault_for(FakeFileOp::fsync))
        return int(refuse(FakeFileOp::fsync, path_of(fd), f->error));
    return int(record(FakeFileOp::fsync, path_of(fd), fsync(fd)));
}

int file_sys_close(int fd) {
    // Looked up before the erase below, which would leave the record without a path.
    std::string path = path_of(fd);
    open_paths.erase(fd);
    // A failed close has closed the descriptor all the same, as Linux's does.
    int rc = close(fd);
    if (const FakeFileFault *f = fault_for(FakeFileOp::close))
        return int(refuse(FakeFileOp::close, path, f->error));
    return int(record(FakeFileOp::close, path, rc));
}

int file_sys_rename(const char *from, const char *to) {
    if (const FakeFileFault *f = fault_for(FakeFileOp::rename))
        return int(refuse(FakeFileOp::rename, from, f->error, to));
    return int(record(FakeFileOp::rename, from, rename(from, to), to));
}

int file_sys_unlink(const char *path) {
    if (const FakeFileFault *f = fault_for(FakeFileOp::unlink))
        return int(refuse(FakeFileOp::unlink, path, f->error));
    return int(record(FakeFileOp::unlink, path, unlink(path)));
}
