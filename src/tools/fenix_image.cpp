// fenix-image: makes, joins, lists and checks image sections and bundles on the developer's machine.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/section.h"

namespace {

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

const char *usage_main =
    "usage: fenix-image COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  create   make one image section from a payload file\n"
    "  bundle   join sections into a bundle\n"
    "  info     list the sections of a bundle\n"
    "  verify   check every section's CRC-32 and the bundle's layout\n"
    "\n"
    "'fenix-image COMMAND --help' describes each command.\n";

const char *usage_create =
    "usage: fenix-image create -t TYPE -V A.B.C.D [-H HDR_LEN] [--boot-header] -o OUT PAYLOAD\n"
    "\n"
    "Writes to OUT one image section holding the bytes of PAYLOAD, with a valid CRC-32.\n"
    "\n"
    "  -t TYPE         app, uboot, kernel, rfs, dft or diags; or a section type as a number\n"
    "                  (0x07475259, decimal also accepted) for a section of no known type;\n"
    "                  bit 31 must be clear\n"
    "  -V A.B.C.D      the version, each part 0-255\n"
    "  -H HDR_LEN      an extended header of HDR_LEN bytes (20 to 65535); the payload starts there.\n"
    "                  Bytes 16-17 and 20 to HDR_LEN-1 of the header are written as 0.\n"
    "                  Without -H the header is the plain 16-byte form.\n"
    "  --boot-header   stamp a copy of the header's len, magic and id words at payload byte 240\n"
    "                  (bytes 244-255), as a boot loader payload carries it; the copy's crc word\n"
    "                  (bytes 240-243) keeps the payload's own bytes. The payload must hold at\n"
    "                  least 256 bytes.\n"
    "  -o OUT          the file to write\n";

const char *usage_bundle =
    "usage: fenix-image bundle -o OUT SECTION...\n"
    "\n"
    "Writes to OUT the files SECTION... one after the other, byte for byte, with nothing between\n"
    "them: a bundle. The inputs are not checked; 'fenix-image verify OUT' does that.\n";

const char *usage_info =
    "usage: fenix-image info FILE\n"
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
    "FILE could be read, whatever its contents.\n";

const char *usage_verify =
    "usage: fenix-image verify FILE\n"
    "\n"
    "Walks FILE as 'info' does and exits with status 0 only when FILE holds at least one section,\n"
    "every section's CRC-32 holds, and the last section ends exactly at the end of FILE. Prints\n"
    "\"FILE: N sections, all good\" on success; otherwise one line on standard error for each fault\n"
    "and exit status 1.\n";

bool wants_help(int argc, char **argv) {
    for (int i = 0; i < argc; i++)
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) return true;
    return false;
}

bool read_file(const char *path, std::vector<uint8_t> *out) {
    UniqueFile f(fopen(path, "rb"));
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

bool write_file(const char *path, const std::vector<uint8_t> &data) {
    UniqueFile f(fopen(path, "wb"));
    if (!f) {
        fprintf(stderr, "fenix-image: cannot create %s: %s\n", path, strerror(errno));
        return false;
    }
    if (!data.empty() && fwrite(data.data(), 1, data.size(), f.get()) != data.size()) {
        fprintf(stderr, "fenix-image: cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    if (fclose(f.release()) != 0) {
        fprintf(stderr, "fenix-image: cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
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

int usage_error(const char *message, const char *usage) {
    fprintf(stderr, "fenix-image: %s\n\n%s", message, usage);
    return 2;
}

int cmd_create(int argc, char **argv) {
    if (wants_help(argc, argv)) {
        fputs(usage_create, stdout);
        return 0;
    }
    const char *type_text = nullptr, *version = nullptr, *hdr_text = nullptr, *out = nullptr;
    const char *payload_path = nullptr;
    bool boot_header = false;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        const char **slot = nullptr;
        if (a == "-t") slot = &type_text;
        else if (a == "-V") slot = &version;
        else if (a == "-H") slot = &hdr_text;
        else if (a == "-o") slot = &out;
        else if (a == "--boot-header") boot_header = true;
        else if (a.size() > 1 && a[0] == '-') return usage_error(("unknown option " + a).c_str(), usage_create);
        else if (payload_path) return usage_error("only one PAYLOAD file is taken", usage_create);
        else payload_path = argv[i];
        if (slot) {
            if (i + 1 >= argc) return usage_error((a + " needs a value").c_str(), usage_create);
            *slot = argv[++i];
        }
    }
    if (!type_text) return usage_error("-t TYPE is required", usage_create);
    if (!version) return usage_error("-V A.B.C.D is required", usage_create);
    if (!out) return usage_error("-o OUT is required", usage_create);
    if (!payload_path) return usage_error("a PAYLOAD file is required", usage_create);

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
    if (wants_help(argc, argv)) {
        fputs(usage_bundle, stdout);
        return 0;
    }
    const char *out = nullptr;
    std::vector<const char *> inputs;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-o") {
            if (i + 1 >= argc) return usage_error("-o needs a value", usage_bundle);
            out = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error(("unknown option " + a).c_str(), usage_bundle);
        } else {
            inputs.push_back(argv[i]);
        }
    }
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

// Takes a single FILE argument; returns nullptr (after a message) when the arguments are wrong.
const char *single_file(int argc, char **argv, const char *usage) {
    if (argc != 1 || (argv[0][0] == '-' && argv[0][1])) {
        usage_error("expected exactly one FILE", usage);
        return nullptr;
    }
    return argv[0];
}

int cmd_info(int argc, char **argv) {
    if (wants_help(argc, argv)) {
        fputs(usage_info, stdout);
        return 0;
    }
    const char *path = single_file(argc, argv, usage_info);
    if (!path) return 2;
    std::vector<uint8_t> data;
    if (!read_file(path, &data)) return 1;
    size_t offset = 0;
    for (;;) {
        BundleEntry e;
        WalkStep step = walk_step(data.data(), data.size(), offset, &e);
        if (step == WALK_END) break;
        if (step == WALK_PARTIAL) {
            printf("%zu partial %zu\n", offset, data.size() - offset);
            break;
        }
        const char *crc = "malformed";
        if (step == WALK_TRUNCATED) crc = "truncated";
        if (step == WALK_SECTION) crc = section_crc(&data[offset], e.geometry.size) == e.header.crc ? "good" : "bad";
        printf("%zu %s %s %u %u %s %s\n", offset, type_text(section_type(e.header.magic)).c_str(),
               form_text(e.header, e.geometry).c_str(), e.header.len, e.geometry.size,
               version_text(e.header.id).c_str(), crc);
        if (step != WALK_SECTION) break;
        offset += e.geometry.size;
    }
    return 0;
}

int cmd_verify(int argc, char **argv) {
    if (wants_help(argc, argv)) {
        fputs(usage_verify, stdout);
        return 0;
    }
    const char *path = single_file(argc, argv, usage_verify);
    if (!path) return 2;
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
    int sub_argc = argc - 2;
    char **sub_argv = argv + 2;
    if (cmd == "create") return cmd_create(sub_argc, sub_argv);
    if (cmd == "bundle") return cmd_bundle(sub_argc, sub_argv);
    if (cmd == "info") return cmd_info(sub_argc, sub_argv);
    if (cmd == "verify") return cmd_verify(sub_argc, sub_argv);
    fprintf(stderr, "fenix-image: unknown command \"%s\"\n\n%s", cmd.c_str(), usage_main);
    return 2;
}
