// A stand-in for the slot write's file system calls (platform/file_sys.h), linked into the unit test
// binaries in place of platform/file_sys_posix.cpp: each call is carried out on the real files (a test's
// scratch directory), recorded in order, and any one of them can be made to fail.
#pragma once
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

enum class FakeFileOp { open, write, fsync, close, rename, unlink };

// One entry per call since fake_files_reset. path: the path opened, renamed from or unlinked; for write,
// fsync and close the path the descriptor was opened with. to: the new name of a rename. result: what the
// call returned (for a write, the bytes taken), error: errno when it failed.
struct FakeFileCall {
    FakeFileOp op;
    std::string path, to;
    long result;
    int error;
};
extern std::vector<FakeFileCall> fake_file_calls;

// The nth call (counted from 1) of kind op since fake_files_reset fails with error and does nothing. For
// a write, partial above 0 makes it a file system filling up instead: the nth write stores only its first
// partial bytes and returns that count, and the write after it fails with error.
struct FakeFileFault {
    FakeFileOp op;
    unsigned nth;
    int error = EIO;
    size_t partial = 0;
};
extern std::vector<FakeFileFault> fake_file_faults;

// Clears the record and the faults.
void fake_files_reset();
// The descriptors opened through the stand-in and not closed yet.
size_t fake_files_open_count();
