// fenix-image's files: inputs read in pieces at any offset (a pipe is first copied to an unlinked temporary
// file), and outputs written whole or not at all, through symbolic links, or straight to a device or stdout.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// An open descriptor, closed on every path out of the scope that holds it.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int d) : fd(d) {}
    Fd(Fd &&other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();
};

// Which file a name stands for, to tell when an output would overwrite an input. Only regular files and
// block devices are compared: two names of one pipe or terminal cannot lose data to each other.
struct FileIdentity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct Input {
    std::string name;    // as given on the command line; "-" is standard input
    std::string shown;   // for messages: the name, or "standard input"
    Fd fd;               // readable at any offset
    uint64_t start = 0;  // where the input begins in fd: standard input may have been read partway
    uint64_t size = 0;
    FileIdentity identity;
};

// Opens path for reading; "-" is standard input when stdin_dash is set. A pipe, terminal or other stream
// (and a regular file that claims 0 bytes, as /proc files do) is first copied to an unlinked temporary file
// in $TMPDIR, stopping with an error past max_size bytes. Prints what went wrong and returns false.
bool open_input(const char *path, bool stdin_dash, uint64_t max_size, Input *in);

// The bytes to read or write, as a list of pieces: bytes held in memory, or a range of an open input.
struct Piece {
    const uint8_t *bytes;  // nullptr for a range of a file
    int fd;
    const char *name;  // the file's name for messages
    uint64_t offset;   // in the file
    uint64_t length;
};

struct Source {
    std::vector<Piece> pieces;
    uint64_t size = 0;
    // Bytes laid over the pieces' data at patch_at (the boot loader's header copy inside its payload).
    uint64_t patch_at = 0;
    std::vector<uint8_t> patch;

    void add_bytes(const uint8_t *bytes, size_t length);
    void add_file(const Input &in, uint64_t offset, uint64_t length);
};

// Reads n bytes at offset; offset + n must not pass source.size. Prints what went wrong and returns false.
bool source_read(const Source &source, uint64_t offset, uint8_t *buffer, size_t n);

// The bytes source holds from offset on, length of them: a source of its own over the same pieces.
Source source_range(const Source &source, uint64_t offset, uint64_t length);

// The section CRC register after feeding bytes [begin, end) of source into crc, read in pieces.
bool source_crc(const Source &source, uint64_t begin, uint64_t end, uint32_t *crc);

// The size of the pieces the tool reads and writes at a time, whatever the size of the input.
constexpr size_t IO_PIECE = 1 << 20;

enum OutputKind {
    OUTPUT_STDOUT,   // "-o -"
    OUTPUT_REPLACE,  // a regular file, or none yet: written beside it and renamed into place
    OUTPUT_DIRECT,   // a device or FIFO: written in place, never replaced
};

struct Output {
    std::string name;    // as given
    std::string target;  // the path written: the name with its symbolic links followed
    OutputKind kind = OUTPUT_REPLACE;
    FileIdentity identity;  // the file the name stands for now, if there is one
};

// Follows the symbolic links of path and decides how to write it. Prints what went wrong and returns false.
bool plan_output(const char *path, Output *out);

// The input that out would overwrite, or nullptr.
const Input *same_file(const Output &out, const std::vector<const Input *> &inputs);

// Writes source to out: a regular file whole or not at all (on any failure the file is as it was), a
// device, FIFO or stdout straight, every failed write an error. Prints what went wrong and returns false.
bool write_output(const Output &out, const Source &source);
