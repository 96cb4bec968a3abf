// The application archive as the launch reads it: "cd /tmp; tar mxzf /tmp/coraximage.tar.gz" unpacks it,
// then the launch looks for home/bin/distro-id, runs home/bin/install.sh and reads home/bin/env-setup, moves
// a diagnostics image's mpdiag.elf.strip to home/bin/mp.elf.strip, and starts home/bin/mp.elf.strip. This
// reads the gzip stream in pieces and the tar headers one by one, keeping nothing but their names.
#include "tools/fenix_image/archive.h"

#include <cstdio>
#include <cstring>

#ifdef FENIX_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

// The members the launch uses, as paths inside the archive (it is unpacked in /tmp).
const char DISTRO_ID[] = "home/bin/distro-id";
const char APPLICATION[] = "home/bin/mp.elf.strip";
const char INSTALL_SCRIPT[] = "home/bin/install.sh";
const char ENV_SETUP[] = "home/bin/env-setup";
const char DIAGNOSTICS[] = "mpdiag.elf.strip";

struct Member {
    bool present = false;
    char type = 0;  // the tar type flag of the last member of that name: tar replaces earlier ones
    uint32_t mode = 0;
    uint64_t header_at = 0;  // where its header starts in the tar stream
};

// gunzip hands its output on a window at a time, so when the gzip data fails, tar never sees up to this
// much of what came before the failure (busybox and GNU gzip alike).
constexpr uint64_t GUNZIP_WINDOW = 32768;

struct Members {
    Member distro_id, application, install_script, env_setup, diagnostics;
};

std::string mode_text(uint32_t mode) {
    char text[16];
    snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

bool is_link(const Member &m) { return m.type == '1' || m.type == '2'; }

// A program the board runs: there, not a directory, and executable when its mode is known.
void check_program(const Member &m, const char *name, const char *what, std::vector<std::string> *problems) {
    if (!m.present) return;
    if (m.type == '5')
        problems->push_back(std::string(name) + " is a directory: the board cannot run it " + what);
    else if (!is_link(m) && !(m.mode & 0111))
        problems->push_back(std::string(name) + " is not executable (mode " + mode_text(m.mode) +
                            "): the board cannot run it " + what);
}

void judge_members(const Members &m, bool diagnostics, std::vector<std::string> *problems) {
    if (!m.distro_id.present)
        problems->push_back(
            std::string(DISTRO_ID) +
            " is missing: every boot of this image stops at \"Would you like to enter recovery "
            "mode to download a new image? y/N: \" until a key is pressed");
    if (diagnostics) {
        if (!m.diagnostics.present)
            problems->push_back(
                std::string(DIAGNOSTICS) +
                " is missing: the board's \"mv /tmp/mpdiag.elf.strip /tmp/home/bin/mp.elf.strip\" "
                "fails, so " +
                (m.application.present ? "the archive's home/bin/mp.elf.strip starts in its place"
                                       : "no program is there to start"));
        check_program(m.diagnostics, DIAGNOSTICS, "once it stands at home/bin/mp.elf.strip", problems);
    } else {
        if (!m.application.present)
            problems->push_back(
                std::string(APPLICATION) +
                " is missing: the board has no application to start (with memchk=on it prints "
                "\"Failed to start Application OS.\" and resets)");
        check_program(m.application, APPLICATION, "as the application", problems);
    }
    check_program(m.install_script, INSTALL_SCRIPT, "(home/bin/env-setup is still read)", problems);
    if (m.env_setup.present && !m.install_script.present)
        problems->push_back(std::string(ENV_SETUP) +
                            " is never read: the board reads it only after running " + INSTALL_SCRIPT +
                            ", which the archive lacks");
}

#ifdef FENIX_HAVE_ZLIB

// The gzip stream of the payload, inflated in pieces.
struct Gunzip {
    const Source &source;
    uint64_t pos, end;  // the compressed bytes not yet handed to zlib
    z_stream z = {};
    bool started = false;
    enum State { OK, END, FAILED, READ_ERROR } state = OK;
    std::string failure;
    uint64_t produced = 0;  // bytes of the tar stream inflated so far
    std::vector<uint8_t> in = std::vector<uint8_t>(65536);

    Gunzip(const Source &s, uint64_t offset, uint64_t length)
        : source(s), pos(offset), end(offset + length) {}
    ~Gunzip() {
        if (started) inflateEnd(&z);
    }
};

// Keeps the bytes zlib has not taken yet and reads more after them.
bool gz_refill(Gunzip &g) {
    size_t keep = g.z.avail_in;
    if (keep && g.z.next_in != g.in.data()) memmove(g.in.data(), g.z.next_in, keep);
    size_t room = g.in.size() - keep;
    size_t n = size_t(g.end - g.pos < room ? g.end - g.pos : room);
    if (n && !source_read(g.source, g.pos, g.in.data() + keep, n)) {
        g.state = Gunzip::READ_ERROR;
        return false;
    }
    g.pos += n;
    g.z.next_in = g.in.data();
    g.z.avail_in = uInt(keep + n);
    return true;
}

// Fills out with up to n inflated bytes; fewer when the stream ends, fails or cannot be read (g.state).
size_t gz_read(Gunzip &g, uint8_t *out, size_t n) {
    size_t got = 0;
    while (got < n && g.state == Gunzip::OK) {
        if (g.z.avail_in == 0) {
            if (g.pos == g.end) {
                g.state = Gunzip::FAILED;
                g.failure = "cut short";
                break;
            }
            if (!gz_refill(g)) break;
        }
        g.z.next_out = out + got;
        g.z.avail_out = uInt(n - got);
        int r = inflate(&g.z, Z_NO_FLUSH);
        g.produced += (n - g.z.avail_out) - got;
        got = n - g.z.avail_out;
        if (r == Z_STREAM_END) {
            // A gzip file may hold several members one after the other; bytes that start none are ignored,
            // as gzip does.
            if (g.z.avail_in < 2 && g.pos < g.end && !gz_refill(g)) break;
            if (g.z.avail_in >= 2 && g.z.next_in[0] == 0x1f && g.z.next_in[1] == 0x8b)
                inflateReset(&g.z);
            else
                g.state = Gunzip::END;
        } else if (r == Z_BUF_ERROR && g.z.avail_in == 0) {
            continue;  // more input is needed
        } else if (r != Z_OK) {
            g.state = Gunzip::FAILED;
            g.failure = g.z.msg ? g.z.msg : "damaged data";
        }
    }
    return got;
}

// A tar number field: octal digits between spaces or NULs, or base-256 when the high bit of its first byte
// is set (GNU tar's form for large values). false for anything else.
bool tar_number(const uint8_t *p, size_t n, uint64_t *value) {
    uint64_t v = 0;
    if (p[0] & 0x80) {
        if (p[0] != 0x80) return false;  // negative, or more than 64 bits
        for (size_t i = 1; i < n; i++) {
            if (v >> 56) return false;
            v = v << 8 | p[i];
        }
        *value = v;
        return true;
    }
    size_t i = 0;
    while (i < n && p[i] == ' ') i++;
    size_t digits = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; i++, digits++) {
        if (v >> 60) return false;
        v = v << 3 | uint64_t(p[i] - '0');
    }
    for (; i < n; i++)
        if (p[i] != ' ' && p[i] != '\0') return false;
    if (!digits) return false;
    *value = v;
    return true;
}

bool tar_checksum_holds(const uint8_t *block) {
    uint64_t stored = 0;
    if (!tar_number(block + 148, 8, &stored)) return false;
    uint64_t sum = 0;
    int64_t signed_sum = 0;
    for (int i = 0; i < 512; i++) {
        uint8_t b = (i >= 148 && i < 156) ? ' ' : block[i];
        sum += b;
        signed_sum += int8_t(b);
    }
    return stored == sum || int64_t(stored) == signed_sum;
}

std::string field_text(const uint8_t *p, size_t n) {
    return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), n));
}

// The path as tar writes it under /tmp: no leading "/" or "./", no empty or "." parts, no trailing "/".
std::string normal_path(const std::string &name) {
    std::string out;
    size_t i = 0;
    while (i <= name.size()) {
        size_t slash = name.find('/', i);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(i, slash - i);
        if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
        i = slash + 1;
    }
    return out;
}

// The "path" record of a pax extended header ("LEN path=VALUE\n" records), if it has one.
bool pax_path(const std::string &data, std::string *path) {
    size_t i = 0;
    bool found = false;
    while (i < data.size()) {
        size_t space = data.find(' ', i);
        if (space == std::string::npos) break;
        size_t len = 0;
        for (size_t k = i; k < space; k++) {
            if (data[k] < '0' || data[k] > '9' || len > data.size()) return found;
            len = len * 10 + size_t(data[k] - '0');
        }
        if (len <= space - i || i + len > data.size()) break;
        std::string record = data.substr(space + 1, i + len - space - 1);
        if (!record.empty() && record.back() == '\n') record.pop_back();
        if (record.compare(0, 5, "path=") == 0) {
            *path = record.substr(5);
            found = true;
        }
        i += len;
    }
    return found;
}

constexpr size_t KEPT_NAME = 65536;  // more of a long name or pax header than any path needs

// Reads n bytes of the tar stream, keeping the first KEPT_NAME of them in kept (when given).
bool tar_take(Gunzip &g, uint64_t n, std::string *kept) {
    uint8_t scratch[16384];
    while (n > 0) {
        size_t want = size_t(n < sizeof scratch ? n : sizeof scratch);
        size_t got = gz_read(g, scratch, want);
        if (kept && kept->size() < KEPT_NAME)
            kept->append(reinterpret_cast<char *>(scratch),
                         got < KEPT_NAME - kept->size() ? got : KEPT_NAME - kept->size());
        if (got < want) return false;
        n -= got;
    }
    return true;
}

std::string number(uint64_t v) { return std::to_string(v); }

// Where the gzip stream stopped the unpacking, as one problem line; a failed gzip stream also takes the
// members of its last window with it.
std::string stream_stop(const Gunzip &g, Members *m) {
    uint64_t tar_at = g.produced;
    if (g.state != Gunzip::FAILED)
        return "the tar archive ends inside a member, " + number(tar_at) +
               " bytes in: the board's tar stops there";
    uint64_t kept = tar_at > GUNZIP_WINDOW ? tar_at - GUNZIP_WINDOW : 0;
    for (Member *member :
         {&m->distro_id, &m->application, &m->install_script, &m->env_setup, &m->diagnostics})
        if (member->present && member->header_at + 512 > kept) *member = Member();
    std::string where =
        ", " + number(tar_at) +
        " bytes into the tar archive: the board's tar stops there, and what came in the last 32 KiB "
        "before it is lost too";
    if (g.failure == "cut short") return "its gzip data ends early" + where;
    return "its gzip data is damaged (" + g.failure + ")" + where;
}

// Walks the tar headers; false only when the payload could not be read.
bool walk_tar(Gunzip &g, Members *m, std::vector<std::string> *problems) {
    uint64_t at = 0;  // bytes of the tar stream read so far
    std::string long_name;
    bool have_long_name = false;
    for (;;) {
        uint8_t block[512];
        size_t got = gz_read(g, block, sizeof block);
        if (g.state == Gunzip::READ_ERROR) return false;
        if (got == 0 && g.state == Gunzip::END) {
            if (at == 0)
                problems->push_back("its gzip data is empty: the board's tar unpacks nothing from it");
            return true;  // no end-of-archive blocks: tar takes the end of the data for one
        }
        if (got < sizeof block && g.state == Gunzip::END) {
            problems->push_back(
                at == 0 ? "its gzip data holds no tar archive: the board's tar unpacks nothing from it"
                        : "the tar archive ends inside a header, " + number(at) +
                              " bytes in: the board's tar stops there");
            return true;
        }
        if (got < sizeof block) {
            problems->push_back(stream_stop(g, m));
            return true;
        }
        bool zero = true;
        for (uint8_t b : block) zero = zero && b == 0;
        if (zero) return true;
        // tar takes a header by its checksum and its magic: "ustar" (POSIX or GNU), or none in the oldest form.
        static const uint8_t no_magic[6] = {0, 0, 0, 0, 0, 0};
        bool magic = memcmp(block + 257, "ustar", 5) == 0 || memcmp(block + 257, no_magic, 6) == 0;
        uint64_t size = 0;
        if (!magic || !tar_checksum_holds(block) || !tar_number(block + 124, 12, &size) ||
            size > (uint64_t(1) << 62)) {
            problems->push_back(
                at == 0 ? "its gzip data holds no tar archive: the board's tar unpacks nothing from it"
                        : "the tar header " + number(at) +
                              " bytes into the archive is damaged: the board's tar stops there");
            return true;
        }
        at += sizeof block;
        char type = char(block[156]);
        uint64_t padded = (size + 511) / 512 * 512;
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            std::string data;
            bool whole = tar_take(g, padded, type == 'K' || type == 'g' ? nullptr : &data);
            if (g.state == Gunzip::READ_ERROR) return false;
            if (!whole) {
                problems->push_back(stream_stop(g, m));
                return true;
            }
            at += padded;
            if (data.size() > size) data.resize(size_t(size));
            if (type == 'L') {
                long_name = field_text(reinterpret_cast<const uint8_t *>(data.data()), data.size());
                have_long_name = true;
            }
            if (type == 'x' && pax_path(data, &long_name)) have_long_name = true;
            continue;
        }
        std::string name;
        if (have_long_name) {
            name = long_name;
        } else {
            name = field_text(block, 100);
            // POSIX ustar keeps the start of a long path in its prefix field; GNU tar's "ustar  " uses that
            // space for other things.
            if (memcmp(block + 257, "ustar", 6) == 0 && block[345])
                name = field_text(block + 345, 155) + "/" + name;
        }
        have_long_name = false;
        uint64_t mode = 0;
        tar_number(block + 100, 8, &mode);
        std::string path = normal_path(name);
        Member *member = nullptr;
        if (path == DISTRO_ID) member = &m->distro_id;
        if (path == APPLICATION) member = &m->application;
        if (path == INSTALL_SCRIPT) member = &m->install_script;
        if (path == ENV_SETUP) member = &m->env_setup;
        if (path == DIAGNOSTICS) member = &m->diagnostics;
        if (member) {
            member->present = true;
            member->header_at = at - sizeof block;
            member->type = type;
            member->mode = uint32_t(mode & 07777);
        }
        // Links, devices, FIFOs and directories carry no data whatever their size field says.
        if (type >= '1' && type <= '6') continue;
        if (!tar_take(g, padded, nullptr)) {
            if (g.state == Gunzip::READ_ERROR) return false;
            problems->push_back(stream_stop(g, m));
            return true;
        }
        at += padded;
    }
}

#endif

}  // namespace

bool check_archive(const Source &source, uint64_t offset, uint64_t length, bool diagnostics,
                   std::vector<std::string> *problems) {
#ifdef FENIX_HAVE_ZLIB
    Members members;
    uint8_t start[2] = {0, 0};
    size_t got = size_t(length < 2 ? length : 2);
    if (got && !source_read(source, offset, start, got)) return false;
    if (got < 2 || start[0] != 0x1f || start[1] != 0x8b) {
        problems->push_back(length == 0
                                ? std::string("it is empty: the board's tar unpacks nothing from it")
                                : "it is not gzip-compressed: the board's tar unpacks nothing from it");
    } else {
        Gunzip g(source, offset, length);
        if (inflateInit2(&g.z, 16 + MAX_WBITS) != Z_OK) {
            fprintf(stderr, "fenix-image: cannot start zlib to look into the archive\n");
            return false;
        }
        g.started = true;
        if (!walk_tar(g, &members, problems)) return false;
    }
    judge_members(members, diagnostics, problems);
    return true;
#else
    (void)source;
    (void)offset;
    (void)length;
    (void)diagnostics;
    (void)judge_members;
    problems->push_back("this fenix-image was built without zlib, so the archive was not looked into");
    return true;
#endif
}
