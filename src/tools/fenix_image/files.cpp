// fenix-image's inputs and outputs: every read and write goes through here, in pieces of IO_PIECE bytes.
#include "tools/fenix_image/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image/crc.h"

// The self-check matters: without it, assigning an Fd to itself would close its descriptor and
// then lose the number. The descriptor held before is closed first, and the source is left at -1
// so that just one of the two closes the one handed over.
Fd &Fd::operator=(Fd &&other) noexcept {
    if (this != &other) {
        if (fd >= 0) close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

Fd::~Fd() {
    // A value of -1 means nothing is owned, which is the state after a move and after the writers
    // below take the number out to close it themselves.
    if (fd >= 0) close(fd);
}

namespace {

// Other kinds of file leave known false, and same_file then never matches them.
FileIdentity identity_of(const struct stat &st) {
    FileIdentity id;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        id.known = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

// read() until n bytes or the end; the count read, or -1 with errno set.
ssize_t read_full(int fd, uint8_t *buffer, size_t n) {
    // A pipe may hand over less than was asked, so a short count ends the loop only at end of
    // file. If a pipe gives 65536 bytes at a time, filling 1 MiB takes 16 reads. A result below n
    // therefore means the end was reached, and 0 means nothing was left.
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buffer + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

// A write may take only part of the data, so the pointer and the count move on by what was
// accepted and the rest is tried again. On false, errno holds the reason, which callers must save
// before another call changes it.
bool write_full(int fd, const uint8_t *data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write that returns 0 sets no errno, so one is supplied here; otherwise the message
            // would show whatever error came before.
            if (w == 0) errno = EIO;
            return false;
        }
        data += w;
        n -= size_t(w);
    }
    return true;
}

// Copies a stream into an unlinked temporary file, so that it can be read at any offset.
bool spool(Input *in, int from, uint64_t max_size) {
    // An empty TMPDIR counts as unset.
    const char *dir = getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/fenix-image.XXXXXX";
    Fd copy(mkstemp(&name[0]));
    if (copy.fd < 0) {
        fprintf(stderr, "fenix-image: cannot copy %s to a temporary file: %s\n", in->shown.c_str(),
                strerror(errno));
        return false;
    }
    // With its name gone, the file lives only as long as its descriptor, so every return below
    // leaves nothing behind to remove.
    unlink(name.c_str());
    std::vector<uint8_t> buffer(IO_PIECE);
    uint64_t total = 0;
    for (;;) {
        ssize_t got = read_full(from, buffer.data(), buffer.size());
        if (got < 0) {
            fprintf(stderr, "fenix-image: cannot read %s: %s\n", in->shown.c_str(), strerror(errno));
            return false;
        }
        if (got == 0) break;
        // The total is checked before the piece is written, so an endless stream stops within one
        // piece of the limit. Exactly max_size bytes are still accepted.
        total += uint64_t(got);
        if (total > max_size) {
            fprintf(stderr, "fenix-image: %s holds more than %llu bytes, too many for a section\n",
                    in->shown.c_str(), (unsigned long long)max_size);
            return false;
        }
        if (!write_full(copy.fd, buffer.data(), size_t(got))) {
            fprintf(stderr, "fenix-image: cannot copy %s to a temporary file: %s\n", in->shown.c_str(),
                    strerror(errno));
            return false;
        }
    }
    // The input is changed only once the whole copy has succeeded. The copy holds just the bytes
    // read from the stream, so it starts at 0 wherever the original descriptor stood.
    in->fd = std::move(copy);
    in->start = 0;
    in->size = total;
    return true;
}

// Gives "a/b" for "a/b/c", "/" for "/c" and "." for "c", so that a relative link target can be
// appended to the result.
std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A file created beside the output under a unique name; removed again unless it was renamed into place.
struct TempFile {
    // An empty path means no file has been created yet, so the destructor has nothing to remove.
    std::string path;
    bool placed = false;
    ~TempFile() {
        if (!path.empty() && !placed) unlink(path.c_str());
    }
};

// Feeds every byte of source, in order, to write_piece(bytes, n); false at the first failure of either.
template <typename WritePiece>
bool copy_source(const Source &source, WritePiece write_piece) {
    // A source of 2.5 MiB goes out as pieces of 1 MiB, 1 MiB and 512 KiB. An empty source calls
    // write_piece not once and still succeeds, which yields an empty output.
    std::vector<uint8_t> buffer(source.size < IO_PIECE ? size_t(source.size) : IO_PIECE);
    for (uint64_t at = 0; at < source.size;) {
        size_t n = size_t(source.size - at < buffer.size() ? source.size - at : buffer.size());
        if (!source_read(source, at, buffer.data(), n)) return false;
        if (!write_piece(buffer.data(), n)) return false;
        at += n;
    }
    return true;
}

// The usual mode of a newly created file: mkstemp makes it 0600.
mode_t created_mode() {
    // The mask can be learned from umask only by setting it, so it is set to 0 and put back at
    // once. A mask of 022 gives mode 0644.
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Builds the new contents under a temporary name and renames it over the target as the last step.
// Any earlier return leaves the target untouched, and TempFile removes the partial file.
bool replace_file(const Output &out, const Source &source) {
    TempFile temp;
    // The temporary name extends the target, not the name as given: both then lie in one
    // directory, where rename can swap them in one step, and a symbolic link given as the output
    // stays a link.
    std::string name = out.target + ".XXXXXX";
    Fd fd(mkstemp(&name[0]));
    if (fd.fd < 0) {
        fprintf(stderr, "fenix-image: cannot create %s: %s\n", out.name.c_str(), strerror(errno));
        return false;
    }
    temp.path = name;
    // A failed read has said why already; a failed write, flush or close is said here, with its reason.
    int write_error = fchmod(fd.fd, created_mode()) == 0 ? 0 : errno;
    // If fchmod failed, nothing is copied and read_ok is true, so that the error is reported
    // below. If the callback fails, read_ok is false but write_error is set, which tells it apart
    // from a failed read.
    bool read_ok = write_error || copy_source(source, [&](const uint8_t *bytes, size_t n) {
                       if (write_full(fd.fd, bytes, n)) return true;
                       write_error = errno;
                       return false;
                   });
    // The data is flushed before the rename, so that a crash cannot leave the target's name on
    // contents that never reached the disk.
    if (read_ok && !write_error && fsync(fd.fd) != 0) write_error = errno;
    int closing = fd.fd;
    // Ownership is dropped before closing by hand, since the destructor could not report a failed
    // close and a second close might hit a reused number.
    fd.fd = -1;
    if (close(closing) != 0 && read_ok && !write_error) write_error = errno;
    if (write_error) {
        fprintf(stderr, "fenix-image: cannot write %s: %s\n", out.name.c_str(), strerror(write_error));
        return false;
    }
    if (!read_ok) return false;
    if (rename(temp.path.c_str(), out.target.c_str()) != 0) {
        fprintf(stderr, "fenix-image: cannot write %s: %s\n", out.name.c_str(), strerror(errno));
        return false;
    }
    // Set only after the rename has succeeded; from then on the destructor must not unlink the old
    // temporary path.
    temp.placed = true;
    return true;
}

bool write_in_place(const Output &out, const Source &source) {
    Fd own;
    // Standard output is used as a bare number, not held in own, so returning from here does not
    // close it.
    int fd = 1;
    if (out.kind == OUTPUT_DIRECT) {
        // There is no O_CREAT or O_TRUNC: the target was already there when the output was
        // planned, and its contents are overwritten from the start.
        own = Fd(open(out.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (own.fd < 0) {
            fprintf(stderr, "fenix-image: cannot open %s: %s\n", out.name.c_str(), strerror(errno));
            return false;
        }
        fd = own.fd;
    } else {
        // Text still buffered in stdio must go out before the raw writes to the same descriptor,
        // or it would land after them.
        fflush(stdout);
    }
    int write_error = 0;
    bool read_ok = copy_source(source, [&](const uint8_t *bytes, size_t n) {
        if (write_full(fd, bytes, n)) return true;
        write_error = errno;
        return false;
    });
    // A block device keeps what it was given only once it is flushed; a character device or pipe has
    // nothing to flush.
    struct stat st;
    // A regular file gets here when standard output is redirected to one. The flush is skipped
    // once a read or write has failed, so the first error is the one reported.
    if (read_ok && !write_error && fstat(fd, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode)) &&
        fsync(fd) != 0)
        write_error = errno;
    if (own.fd >= 0) {
        int closing = own.fd;
        own.fd = -1;
        if (close(closing) != 0 && read_ok && !write_error) write_error = errno;
    }
    if (write_error) {
        const char *shown = out.kind == OUTPUT_STDOUT ? "standard output" : out.name.c_str();
        fprintf(stderr, "fenix-image: cannot write %s: %s\n", shown, strerror(write_error));
        return false;
    }
    // False here means source_read failed, and it has already printed the reason.
    return read_ok;
}

}  // namespace

bool open_input(const char *path, bool stdin_dash, uint64_t max_size, Input *in) {
    in->name = path;
    bool from_stdin = stdin_dash && strcmp(path, "-") == 0;
    in->shown = from_stdin ? "standard input" : path;
    int fd = from_stdin ? 0 : open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        fprintf(stderr, "fenix-image: cannot open %s: %s\n", path, strerror(errno));
        return false;
    }
    // For standard input this owns nothing, so the early returns below do not close descriptor 0.
    Fd owned(from_stdin ? -1 : fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "fenix-image: cannot read %s: %s\n", in->shown.c_str(), strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        fprintf(stderr, "fenix-image: cannot read %s: it is a directory\n", in->shown.c_str());
        return false;
    }
    in->identity = identity_of(st);
    // Standard input begins where whoever handed it over stopped reading.
    off_t start = from_stdin && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) ? lseek(fd, 0, SEEK_CUR) : 0;
    // A failed seek counts as position 0.
    if (start < 0) start = 0;
    in->start = uint64_t(start);
    // With a file of 1000 bytes already read up to 200, start is 200 and size 800. When nothing
    // seems to lie past start, the file goes to spool, which finds the real end by reading.
    if (S_ISREG(st.st_mode) && st.st_size > start) {
        in->size = uint64_t(st.st_size - start);
    } else if (S_ISBLK(st.st_mode)) {
        // fstat gives no usable size for a block device, so it is measured by seeking to its end.
        // The moved position does no harm to later reads, because source_read uses pread with
        // explicit offsets.
        off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0) {
            fprintf(stderr, "fenix-image: cannot read %s: %s\n", in->shown.c_str(), strerror(errno));
            return false;
        }
        in->size = end > start ? uint64_t(end - start) : 0;
    } else {
        // Only this path applies max_size. On return, owned closes the original descriptor if it
        // was opened here, and the input keeps the copy.
        return spool(in, fd, max_size);
    }
    // Standard input is read through a descriptor of its own, so that closing the input leaves fd 0 be.
    if (from_stdin) {
        // The minimum of 3 keeps the duplicate off the standard descriptors even if one of them is
        // closed.
        owned = Fd(fcntl(0, F_DUPFD_CLOEXEC, 3));
        if (owned.fd < 0) {
            fprintf(stderr, "fenix-image: cannot read %s: %s\n", in->shown.c_str(), strerror(errno));
            return false;
        }
    }
    in->fd = std::move(owned);
    return true;
}

// Only the pointer is stored, so the memory must outlive this source and every range taken from
// it.
void Source::add_bytes(const uint8_t *bytes, size_t length) {
    pieces.push_back({bytes, -1, nullptr, 0, length});
    size += length;
}

// The piece borrows the input's descriptor and the text of its shown name, so the input must stay
// open, unmoved and unchanged while the source is in use. The offset counts from the input's own
// beginning: with start 512, offset 100 becomes 612 in the file.
void Source::add_file(const Input &in, uint64_t offset, uint64_t length) {
    pieces.push_back({nullptr, in.fd.fd, in.shown.c_str(), in.start + offset, length});
    size += length;
}

bool source_read(const Source &source, uint64_t offset, uint8_t *buffer, size_t n) {
    uint64_t piece_start = 0;
    uint8_t *out = buffer;
    uint64_t at = offset, left = n;
    for (const Piece &p : source.pieces) {
        if (left == 0) break;
        uint64_t piece_end = piece_start + p.length;
        // Pieces that end at or before the wanted position are passed over, empty ones included.
        // With pieces of 64 and 1000 bytes, reading 100 bytes at 40 takes 24 from the first; at is
        // then 64, and the second gives the other 76 from its start.
        if (at < piece_end) {
            uint64_t inside = at - piece_start;
            size_t take = size_t(piece_end - at < left ? piece_end - at : left);
            if (p.bytes) {
                memcpy(out, p.bytes + inside, take);
            } else {
                size_t got = 0;
                while (got < take) {
                    ssize_t r = pread(p.fd, out + got, take - got, off_t(p.offset + inside + got));
                    if (r < 0 && errno == EINTR) continue;
                    if (r < 0) {
                        fprintf(stderr, "fenix-image: cannot read %s: %s\n", p.name, strerror(errno));
                        return false;
                    }
                    // The length was fixed when the piece was added, so an early end means the
                    // file has shrunk since; without this return the loop would never finish.
                    if (r == 0) {
                        fprintf(stderr,
                                "fenix-image: %s changed while it was read: it ends before byte %llu\n",
                                p.name, (unsigned long long)(p.offset + inside + take));
                        return false;
                    }
                    got += size_t(r);
                }
            }
            out += take;
            at += take;
            left -= take;
        }
        piece_start = piece_end;
    }
    if (!source.patch.empty()) {
        // The patch goes on last so that it wins over the pieces' data, and only where it overlaps
        // the read. With 20 patch bytes at 100, a read of 50 bytes at 90 has buffer positions 10
        // to 29 replaced; without overlap, from is not below to and nothing changes.
        uint64_t patch_end = source.patch_at + source.patch.size();
        uint64_t from = offset > source.patch_at ? offset : source.patch_at;
        uint64_t to = offset + n < patch_end ? offset + n : patch_end;
        for (uint64_t i = from; i < to; i++) buffer[i - offset] = source.patch[size_t(i - source.patch_at)];
    }
    return true;
}

Source source_range(const Source &source, uint64_t offset, uint64_t length) {
    Source part;
    uint64_t piece_start = 0, end = offset + length;
    for (const Piece &p : source.pieces) {
        uint64_t piece_end = piece_start + p.length;
        uint64_t from = offset > piece_start ? offset : piece_start;
        uint64_t to = end < piece_end ? end : piece_end;
        // Each piece is cut to its overlap with the range. For pieces of 100 and 1000 bytes, a
        // range of 100 bytes at 60 keeps the last 40 of the first and the first 60 of the second.
        // A range running past the end gives a shorter source.
        if (from < to) {
            Piece q = p;
            if (q.bytes)
                q.bytes += from - piece_start;
            else
                q.offset += from - piece_start;
            q.length = to - from;
            part.pieces.push_back(q);
            part.size += q.length;
        }
        piece_start = piece_end;
    }
    if (!source.patch.empty()) {
        uint64_t patch_end = source.patch_at + source.patch.size();
        uint64_t from = offset > source.patch_at ? offset : source.patch_at;
        uint64_t to = end < patch_end ? end : patch_end;
        // The patch is cut the same way and its position counted from the new start. A patch of 20
        // bytes at 50, seen through a range starting at 60, becomes its last 10 bytes at position
        // 0.
        if (from < to) {
            part.patch_at = from - offset;
            part.patch.assign(source.patch.begin() + long(from - source.patch_at),
                              source.patch.begin() + long(to - source.patch_at));
        }
    }
    return part;
}

bool source_crc(const Source &source, uint64_t begin, uint64_t end, uint32_t *crc) {
    // An empty range leaves *crc as it was and succeeds. The register is carried from piece to
    // piece, so after a failed read it may already cover part of the range and must not be used.
    std::vector<uint8_t> buffer(end - begin < IO_PIECE ? size_t(end - begin) : IO_PIECE);
    for (uint64_t at = begin; at < end;) {
        size_t n = size_t(end - at < buffer.size() ? end - at : buffer.size());
        if (!source_read(source, at, buffer.data(), n)) return false;
        *crc = gen_crc(buffer.data(), uint32_t(n), *crc);
        at += n;
    }
    return true;
}

bool plan_output(const char *path, Output *out) {
    out->name = path;
    if (strcmp(path, "-") == 0) {
        out->kind = OUTPUT_STDOUT;
        struct stat st;
        if (fstat(1, &st) == 0) out->identity = identity_of(st);
        return true;
    }
    // Follow the links one by one, so that a link to a file not yet there still leads to where it is made.
    std::string target = path;
    for (int hops = 0;; hops++) {
        struct stat st;
        // lstat looks at the link itself, where stat would follow it and report a dangling link
        // simply as missing.
        if (lstat(target.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                fprintf(stderr, "fenix-image: cannot write %s: %s\n", path, strerror(errno));
                return false;
            }
            // Nothing exists under this name, so identity stays unknown and same_file finds no
            // match.
            out->kind = OUTPUT_REPLACE;
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            char link[PATH_MAX];
            // Up to 40 links are followed; the next one is reported as a loop. One byte of the
            // buffer is kept back because readlink adds no terminator.
            ssize_t n = hops < 40 ? readlink(target.c_str(), link, sizeof link - 1) : -1;
            if (n < 0) {
                fprintf(stderr, "fenix-image: cannot write %s: %s\n", path,
                        hops < 40 ? strerror(errno) : strerror(ELOOP));
                return false;
            }
            link[n] = '\0';
            // A relative link counts from the directory that holds it: "out/img" pointing to
            // "../v2.img" becomes "out/../v2.img", which the next round examines in turn.
            target = link[0] == '/' ? std::string(link) : directory_of(target) + "/" + link;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            fprintf(stderr, "fenix-image: cannot write %s: it is a directory\n", path);
            return false;
        }
        out->identity = identity_of(st);
        out->kind = S_ISREG(st.st_mode) ? OUTPUT_REPLACE : OUTPUT_DIRECT;
        break;
    }
    out->target = target;
    return true;
}

const Input *same_file(const Output &out, const std::vector<const Input *> &inputs) {
    // Device and inode numbers are compared instead of names, so hard links and different
    // spellings of a path are recognised too. The identity is the one seen by plan_output, which
    // must have run first.
    if (!out.identity.known) return nullptr;
    for (const Input *in : inputs)
        if (in->identity.known && in->identity.dev == out.identity.dev &&
            in->identity.ino == out.identity.ino)
            return in;
    return nullptr;
}

bool write_output(const Output &out, const Source &source) {
    // The kind chosen by plan_output decides the guarantee: only the replacing path can leave the
    // old contents intact after a failure, while writing in place may stop partway.
    if (out.kind == OUTPUT_REPLACE) return replace_file(out, source);
    return write_in_place(out, source);
}
