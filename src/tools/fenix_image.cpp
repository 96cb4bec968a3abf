// fenix-image: makes, joins, lists and checks image sections and bundles on the developer's machine.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "image/section.h"
#include "platform/file.h"

#ifndef FENIX_VERSION
#error "FENIX_VERSION is set by the build from the VERSION file"
#endif

namespace {

const char *usage_main =
    "usage: fenix-image COMMAND [ARGS]\n"
    "       fenix-image --version\n"
    "\n"
    "Commands:\n"
    "  create   make one image section from a payload file\n"
    "  bundle   join sections into a bundle\n"
    "  info     list the sections of a bundle (--json for a program to read)\n"
    "  verify   check every section's CRC-32 and the bundle's layout\n"
    "\n"
    "'fenix-image COMMAND --help' describes each command. Options may come before or after the file\n"
    "arguments; '--' ends the options.\n";

const char *usage_create =
    "usage: fenix-image create -t TYPE -V A.B.C.D [-H HDR_LEN] [--boot-header] -o OUT PAYLOAD\n"
    "\n"
    "Writes to OUT one image section holding the bytes of PAYLOAD, with a valid CRC-32.\n"
    "\n"
    "  -t, --type=TYPE           app, uboot, kernel, rfs, dft or diags; or a section type as a number\n"
    "                            (0x07475259, decimal also accepted) for a section of no known type;\n"
    "                            bit 31 must be clear\n"
    "  -V, --image-version=A.B.C.D\n"
    "                            the version, each part 0-255\n"
    "  -H, --header-len=HDR_LEN  an extended header of HDR_LEN bytes (20 to 65535); the payload starts\n"
    "                            there. Bytes 16-17 and 20 to HDR_LEN-1 of the header are written as 0.\n"
    "                            Without -H the header is the plain 16-byte form, and PAYLOAD must hold\n"
    "                            at least 4 bytes: every reader fetches a 20-byte header record, so a\n"
    "                            section of under 20 bytes at the end of a file is never read.\n"
    "  --boot-header             stamp a copy of the header's len, magic and id words at payload byte 240\n"
    "                            (bytes 244-255), as a boot loader payload carries it; the copy's crc\n"
    "                            word (bytes 240-243) keeps the payload's own bytes. The payload must\n"
    "                            hold at least 256 bytes.\n"
    "  -o, --output=OUT          the file to write. It is written beside OUT under a temporary name and\n"
    "                            renamed into place, so a failed run leaves OUT as it was.\n";

const char *usage_bundle =
    "usage: fenix-image bundle -o OUT SECTION...\n"
    "\n"
    "Writes to OUT the files SECTION... one after the other, byte for byte, with nothing between\n"
    "them: a bundle. The inputs are not checked; 'fenix-image verify OUT' does that.\n"
    "\n"
    "  -o, --output=OUT  the file to write (renamed into place as with create)\n";

const char *usage_info =
    "usage: fenix-image info [--json] FILE\n"
    "\n"
    "Walks FILE from byte 0 and prints one line per section, fields separated by spaces:\n"
    "\n"
    "  OFFSET TYPE FORM LEN SIZE VERSION CRC\n"
    "\n"
    "  OFFSET   first byte of the section in FILE, decimal\n"
    "  TYPE     app, uboot, kernel, rfs, dft, diags; for a section of no known type its type\n"
    "           (magic with bit 31 cleared) as 0x%08x\n"
    "  FORM     plain (16-byte header) or ext:N (extended header of N bytes, N decimal)\n"
    "  LEN      payload length, decimal\n"
    "  SIZE     section size (header length + LEN), decimal\n"
    "  VERSION  the id word as a.b.c.d\n"
    "  CRC      good or bad; truncated when the section runs past the end of FILE (SIZE is what\n"
    "           the header gives); malformed when the header gives an impossible size (below 4,\n"
    "           or beyond 32 bits). The walk stops after a truncated or malformed section.\n"
    "\n"
    "When 1 to 19 bytes are left after the last section, too few for a header record, the last\n"
    "line is\n"
    "\n"
    "  OFFSET partial N\n"
    "\n"
    "with N the number of bytes left. An empty file prints nothing. The exit status is 0 when\n"
    "FILE could be read, whatever its contents.\n"
    "\n"
    "  --json   print the same walk as one JSON object instead. Its fields stay as listed here;\n"
    "           new fields may be added, none is renamed or removed:\n"
    "\n"
    "    size      the size of FILE in bytes\n"
    "    sections  one object per section, in file order, each with every field below:\n"
    "      offset      first byte of the section in FILE\n"
    "      type        as TYPE above (a string)\n"
    "      magic       the magic word, bit 31 included\n"
    "      form        \"plain\" or \"extended\"\n"
    "      header_len  16 for a plain header, hdr_len for an extended one\n"
    "      len         payload length\n"
    "      size        section size, as SIZE above\n"
    "      id          the id word; version: the same as \"a.b.c.d\"\n"
    "      crc         the crc word the header holds\n"
    "      status      \"good\", \"bad\", \"truncated\" or \"malformed\", as CRC above\n"
    "    partial   the number of bytes left after the last section that are too few for a header\n"
    "              record (1 to 19), else 0\n"
    "\n"
    "  Numbers are JSON integers (decimal, all below 2^32).\n";

const char *usage_verify =
    "usage: fenix-image verify FILE\n"
    "\n"
    "Walks FILE as 'info' does and exits with status 0 only when FILE holds at least one section,\n"
    "every section's CRC-32 holds, and the last section ends exactly at the end of FILE. Prints\n"
    "\"FILE: N sections, all good\" on success; otherwise one line on standard error for each fault\n"
    "and exit status 1.\n";

int usage_error(const char *message, const char *usage) {
    fprintf(stderr, "fenix-image: %s\n\n%s", message, usage);
    return 2;
}

// The options of one command, read with getopt_long from argv[0] (the command's name) on; the operands
// left over come back in `operands`, in order. Returns -1 to go on, or the exit status: 0 after --help,
// 2 after a usage error.
struct OptionSpec {
    const char *short_options;   // getopt's form, without the leading ':'
    const struct option *longs;  // ends with a zeroed entry
    const char *usage;
};

template <typename OnOption>
int read_options(int argc, char **argv, const OptionSpec &spec, OnOption on_option,
                 std::vector<const char *> *operands) {
    std::string shorts = std::string(":") + spec.short_options + "h";
    std::vector<struct option> longs;
    for (const struct option *o = spec.longs; o && o->name; o++) longs.push_back(*o);
    longs.push_back({"help", no_argument, nullptr, 'h'});
    longs.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
        if (c == 'h') {
            fputs(spec.usage, stdout);
            return 0;
        }
        // Only an option at the very end can lack its value, so it is the last word read.
        if (c == ':') {
            std::string message = std::string(argv[optind - 1]) + " needs a value";
            return usage_error(message.c_str(), spec.usage);
        }
        if (c == '?') {
            std::string message;
            if (optopt == 0) {  // an unknown or ambiguous long option: the word just read
                message = "unknown option " + std::string(argv[optind - 1]);
            } else {
                // optopt is the option's value: a long option that takes none was given one ("--json=1"),
                // else an unknown short option.
                for (const struct option &o : longs)
                    if (o.name && o.val == optopt && o.has_arg == no_argument)
                        message = "--" + std::string(o.name) + " takes no value";
                if (message.empty()) message = "unknown option -" + std::string(1, char(optopt));
            }
            return usage_error(message.c_str(), spec.usage);
        }
        on_option(c, optarg);
    }
    for (int i = optind; i < argc; i++) operands->push_back(argv[i]);
    return -1;
}

bool read_file(const char *path, std::vector<uint8_t> *out) {
    File f(fopen(path, "rb"));
    if (!f) {
        fprintf(stderr, "fenix-image: cannot open %s: %s\n", path, strerror(errno));
        return false;
    }
    out->clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f.get())) > 0) out->insert(out->end(), chunk, chunk + n);
    if (ferror(f.get())) {
        fprintf(stderr, "fenix-image: cannot read %s: %s\n", path, strerror(errno));
        return false;
    }
    return true;
}

// A file created beside the output under a unique name; removed again unless it was renamed into place.
struct TempFile {
    std::string path;
    bool placed = false;
    ~TempFile() {
        if (!path.empty() && !placed) unlink(path.c_str());
    }
};

// Writes data to path whole or not at all: into a temporary file in the same directory (so the rename
// stays on one filesystem), flushed to the disk, then renamed over path. On any failure path is untouched.
bool write_file(const char *path, const std::vector<uint8_t> &data) {
    TempFile temp;
    std::string name = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&name[0]);
    if (fd < 0) {
        fprintf(stderr, "fenix-image: cannot create %s: %s\n", path, strerror(errno));
        return false;
    }
    temp.path = name;
    File f(fdopen(fd, "wb"));
    if (!f) {
        fprintf(stderr, "fenix-image: cannot create %s: %s\n", path, strerror(errno));
        close(fd);
        return false;
    }
    // mkstemp makes the file 0600; give it the mode a plainly created file would have.
    mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0;
    ok = ok && (data.empty() || fwrite(data.data(), 1, data.size(), f.get()) == data.size());
    ok = ok && fflush(f.get()) == 0 && fsync(fd) == 0;
    int error = errno;  // the first failure's reason, before fclose can change errno
    if (fclose(f.release()) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        fprintf(stderr, "fenix-image: cannot write %s: %s\n", path, strerror(error));
        return false;
    }
    if (rename(temp.path.c_str(), path) != 0) {
        fprintf(stderr, "fenix-image: cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    temp.placed = true;
    return true;
}

// A whole decimal or 0x-prefixed number that fits in 32 bits.
bool parse_number(const char *text, uint32_t *value) {
    if (!*text || *text == '-' || *text == '+' || *text == ' ') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || *end || v > 0xFFFFFFFFull) return false;
    *value = uint32_t(v);
    return true;
}

constexpr int OPT_BOOT_HEADER = 256;  // long options without a short form take values past any character
constexpr int OPT_JSON = 257;

const struct option create_options[] = {
    {"type", required_argument, nullptr, 't'},
    {"image-version", required_argument, nullptr, 'V'},
    {"header-len", required_argument, nullptr, 'H'},
    {"output", required_argument, nullptr, 'o'},
    {"boot-header", no_argument, nullptr, OPT_BOOT_HEADER},
    {nullptr, 0, nullptr, 0},
};

const struct option bundle_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {nullptr, 0, nullptr, 0},
};

const struct option info_options[] = {
    {"json", no_argument, nullptr, OPT_JSON},
    {nullptr, 0, nullptr, 0},
};

int cmd_create(int argc, char **argv) {
    const char *type_text = nullptr, *version = nullptr, *hdr_text = nullptr, *out = nullptr;
    bool boot_header = false;
    std::vector<const char *> operands;
    int status = read_options(
        argc, argv, {"t:V:H:o:", create_options, usage_create},
        [&](int c, const char *value) {
            if (c == 't') type_text = value;
            if (c == 'V') version = value;
            if (c == 'H') hdr_text = value;
            if (c == 'o') out = value;
            if (c == OPT_BOOT_HEADER) boot_header = true;
        },
        &operands);
    if (status >= 0) return status;
    if (operands.size() > 1) return usage_error("only one PAYLOAD file is taken", usage_create);
    if (!type_text) return usage_error("-t TYPE is required", usage_create);
    if (!version) return usage_error("-V A.B.C.D is required", usage_create);
    if (!out) return usage_error("-o OUT is required", usage_create);
    if (operands.empty()) return usage_error("a PAYLOAD file is required", usage_create);
    const char *payload_path = operands[0];

    uint32_t type = type_from_name(type_text);
    if (!type && (!parse_number(type_text, &type) || (type & MAGIC_EXTENDED))) {
        fprintf(stderr,
                "fenix-image: unknown type \"%s\" (app, uboot, kernel, rfs, dft, diags, or a number with "
                "bit 31 clear)\n",
                type_text);
        return 2;
    }
    uint32_t id = 0;
    if (!parse_version(version, &id)) {
        fprintf(stderr, "fenix-image: bad version \"%s\": expected A.B.C.D, each 0-255\n", version);
        return 2;
    }
    uint32_t hdr_len = 0;
    if (hdr_text && (!parse_number(hdr_text, &hdr_len) || hdr_len < HEADER_RECORD_LEN || hdr_len > 65535)) {
        fprintf(stderr, "fenix-image: bad header length \"%s\": expected 20 to 65535\n", hdr_text);
        return 2;
    }

    std::vector<uint8_t> payload;
    if (!read_file(payload_path, &payload)) return 1;
    if (boot_header && payload.size() < BOOT_HEADER_OFFSET + PLAIN_HEADER_LEN) {
        fprintf(stderr,
                "fenix-image: %s holds %zu bytes; a boot loader payload needs at least %zu for the header "
                "copy at byte %zu\n",
                payload_path, payload.size(), BOOT_HEADER_OFFSET + PLAIN_HEADER_LEN, BOOT_HEADER_OFFSET);
        return 1;
    }
    // A plain section under 20 bytes is shorter than the header record, so a walker that finds it at the
    // end of a file stops before it: it could never be installed or booted.
    if (!hdr_len && payload.size() < HEADER_RECORD_LEN - PLAIN_HEADER_LEN) {
        fprintf(stderr,
                "fenix-image: %s holds %zu bytes; with a plain header the payload needs at least %zu, or "
                "the section is shorter than the %zu-byte header record readers fetch (-H 20 takes any "
                "payload)\n",
                payload_path, payload.size(), HEADER_RECORD_LEN - PLAIN_HEADER_LEN, HEADER_RECORD_LEN);
        return 1;
    }
    size_t header_len = hdr_len ? hdr_len : PLAIN_HEADER_LEN;
    if (payload.size() > 0xFFFFFFFFu - header_len) {
        fprintf(stderr, "fenix-image: %s is too large for a section (%zu bytes)\n", payload_path,
                payload.size());
        return 1;
    }
    std::vector<uint8_t> section = make_section(type, id, payload, uint16_t(hdr_len), boot_header);
    if (section.empty()) {
        fprintf(stderr, "fenix-image: cannot build the section\n");
        return 1;
    }
    return write_file(out, section) ? 0 : 1;
}

int cmd_bundle(int argc, char **argv) {
    const char *out = nullptr;
    std::vector<const char *> inputs;
    auto on_option = [&](int, const char *value) { out = value; };
    int status = read_options(argc, argv, {"o:", bundle_options, usage_bundle}, on_option, &inputs);
    if (status >= 0) return status;
    if (!out) return usage_error("-o OUT is required", usage_bundle);
    if (inputs.empty()) return usage_error("at least one SECTION file is required", usage_bundle);
    std::vector<uint8_t> bundle, part;
    for (const char *path : inputs) {
        if (!read_file(path, &part)) return 1;
        bundle.insert(bundle.end(), part.begin(), part.end());
    }
    return write_file(out, bundle) ? 0 : 1;
}

std::string type_text(uint32_t type) {
    if (const char *name = type_name(type)) return name;
    char text[16];
    snprintf(text, sizeof text, "0x%08x", type);
    return text;
}

std::string form_text(const SectionHeader &h, const Geometry &g) {
    if (!(h.magic & MAGIC_EXTENDED)) return "plain";
    return "ext:" + std::to_string(g.header_len);
}

// Reads the options of info or verify and their single FILE; nullptr (with the exit status in *status)
// when there is nothing to walk.
const char *single_file(int argc, char **argv, const OptionSpec &spec, bool *json, int *status) {
    std::vector<const char *> operands;
    *status = read_options(
        argc, argv, spec, [&](int c, const char *) { *json = c == OPT_JSON; }, &operands);
    if (*status >= 0) return nullptr;
    if (operands.size() != 1) {
        *status = usage_error("expected exactly one FILE", spec.usage);
        return nullptr;
    }
    return operands[0];
}

// What the walk found at one offset, for both listings.
struct Listed {
    size_t offset;
    BundleEntry entry;
    const char *status;  // good, bad, truncated or malformed
};

void print_text(const std::vector<Listed> &rows, size_t partial_at, size_t partial) {
    for (const Listed &r : rows) {
        const SectionHeader &h = r.entry.header;
        printf("%zu %s %s %u %u %s %s\n", r.offset, type_text(section_type(h.magic)).c_str(),
               form_text(h, r.entry.geometry).c_str(), h.len, r.entry.geometry.size,
               version_text(h.id).c_str(), r.status);
    }
    if (partial) printf("%zu partial %zu\n", partial_at, partial);
}

// The field list is documented in usage_info and README.md; programs rely on it, so fields are only added.
// Every string printed is ASCII from a fixed set or formed here, so none needs escaping.
void print_json(const std::vector<Listed> &rows, size_t file_size, size_t partial) {
    printf("{\n  \"size\": %zu,\n  \"sections\": [", file_size);
    for (size_t i = 0; i < rows.size(); i++) {
        const Listed &r = rows[i];
        const SectionHeader &h = r.entry.header;
        printf(
            "%s\n    {\"offset\": %zu, \"type\": \"%s\", \"magic\": %u, \"form\": \"%s\", "
            "\"header_len\": %u, \"len\": %u, \"size\": %u, \"id\": %u, \"version\": \"%s\", \"crc\": %u, "
            "\"status\": \"%s\"}",
            i ? "," : "", r.offset, type_text(section_type(h.magic)).c_str(), h.magic,
            (h.magic & MAGIC_EXTENDED) ? "extended" : "plain", r.entry.geometry.header_len, h.len,
            r.entry.geometry.size, h.id, version_text(h.id).c_str(), h.crc, r.status);
    }
    printf("%s],\n  \"partial\": %zu\n}\n", rows.empty() ? "" : "\n  ", partial);
}

int cmd_info(int argc, char **argv) {
    bool json = false;
    int status = 0;
    const char *path = single_file(argc, argv, {"", info_options, usage_info}, &json, &status);
    if (!path) return status;
    std::vector<uint8_t> data;
    if (!read_file(path, &data)) return 1;
    std::vector<Listed> rows;
    size_t offset = 0, partial = 0;
    for (;;) {
        BundleEntry e;
        WalkStep step = walk_step(data.data(), data.size(), offset, &e);
        if (step == WALK_END) break;
        if (step == WALK_PARTIAL) {
            partial = data.size() - offset;
            break;
        }
        const char *crc = "malformed";
        if (step == WALK_TRUNCATED) crc = "truncated";
        if (step == WALK_SECTION)
            crc = section_crc(&data[offset], e.geometry.size) == e.header.crc ? "good" : "bad";
        rows.push_back({offset, e, crc});
        if (step != WALK_SECTION) break;
        offset += e.geometry.size;
    }
    if (json)
        print_json(rows, data.size(), partial);
    else
        print_text(rows, offset, partial);
    return 0;
}

int cmd_verify(int argc, char **argv) {
    bool json = false;
    int status = 0;
    const char *path = single_file(argc, argv, {"", nullptr, usage_verify}, &json, &status);
    if (!path) return status;
    std::vector<uint8_t> data;
    if (!read_file(path, &data)) return 1;
    size_t offset = 0, sections = 0, faults = 0;
    for (;;) {
        BundleEntry e;
        WalkStep step = walk_step(data.data(), data.size(), offset, &e);
        if (step == WALK_END) break;
        if (step == WALK_PARTIAL) {
            fprintf(stderr, "%s: %zu bytes at offset %zu are too few for a section header\n", path,
                    data.size() - offset, offset);
            faults++;
            break;
        }
        if (step == WALK_MALFORMED) {
            fprintf(stderr, "%s: section at offset %zu has an impossible size (len %u, header length %u)\n",
                    path, offset, e.header.len, e.geometry.header_len);
            faults++;
            break;
        }
        if (step == WALK_TRUNCATED) {
            fprintf(stderr, "%s: section at offset %zu needs %u bytes but only %zu are left\n", path, offset,
                    e.geometry.size, data.size() - offset);
            faults++;
            break;
        }
        sections++;
        uint32_t crc = section_crc(&data[offset], e.geometry.size);
        if (crc != e.header.crc) {
            fprintf(stderr, "%s: section at offset %zu (%s) has crc 0x%08x, computed 0x%08x\n", path, offset,
                    type_text(section_type(e.header.magic)).c_str(), e.header.crc, crc);
            faults++;
        }
        offset += e.geometry.size;
    }
    if (sections == 0 && faults == 0) {
        fprintf(stderr, "%s: holds no section\n", path);
        return 1;
    }
    if (faults) return 1;
    printf("%s: %zu %s, all good\n", path, sections, sections == 1 ? "section" : "sections");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fputs(usage_main, stderr);
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        fputs(usage_main, stdout);
        return 0;
    }
    if (cmd == "--version") {
        printf("fenix-image (fenixboot) %s\n", FENIX_VERSION);
        return 0;
    }
    // The command's own options are read from its name on, as getopt reads a program's from argv[0].
    int sub_argc = argc - 1;
    char **sub_argv = argv + 1;
    if (cmd == "create") return cmd_create(sub_argc, sub_argv);
    if (cmd == "bundle") return cmd_bundle(sub_argc, sub_argv);
    if (cmd == "info") return cmd_info(sub_argc, sub_argv);
    if (cmd == "verify") return cmd_verify(sub_argc, sub_argv);
    fprintf(stderr, "fenix-image: unknown command \"%s\"\n\n%s", cmd.c_str(), usage_main);
    return 2;
}
