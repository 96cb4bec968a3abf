// Image section headers, their geometry and version text, and the section writer used by the tools.
#include "image/section.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "image/crc.h"

// Turns raw section bytes into checked geometry and back. A 20-byte record is decoded first, its
// geometry is judged from the decoded magic, length and header length, and walk_step then compares
// that size with the bytes left in the buffer. make_section runs the other way and computes its
// crc over the same range and seed as section_crc, so what it builds passes that test. Nothing
// here keeps state between calls; the type table is constant.
uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void put_be16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The record must hold 20 bytes. Bytes 16 and 17 are skipped, and for a plain header bytes 18 and
// 19 are already payload, so hdr_len is then noise.
SectionHeader read_header_record(const uint8_t *record) {
    SectionHeader h;
    h.crc = be32(record);
    h.len = be32(record + 4);
    h.magic = be32(record + 8);
    h.id = be32(record + 12);
    h.hdr_len = be16(record + 18);
    return h;
}

uint32_t section_type(uint32_t magic) { return magic & ~MAGIC_EXTENDED; }

namespace {

struct TypeName {
    uint32_t type;
    const char *name;
};

// Both lookups search this table, so a type added here becomes known by code and by name together.
constexpr TypeName type_names[] = {
    {MAGIC_APP, "app"}, {MAGIC_UBOOT, "uboot"}, {MAGIC_KERNEL, "kernel"},
    {MAGIC_RFS, "rfs"}, {MAGIC_DFT, "dft"},     {MAGIC_DIAGS, "diags"},
};

}  // namespace

bool is_known_type(uint32_t type) { return type_name(type) != nullptr; }

const char *type_name(uint32_t type) {
    for (const auto &t : type_names)
        if (t.type == type) return t.name;
    return nullptr;
}

uint32_t type_from_name(const std::string &name) {
    for (const auto &t : type_names)
        if (name == t.name) return t.type;
    return 0;
}

Geometry section_geometry(const SectionHeader &h) {
    Geometry g;
    g.header_len = (h.magic & MAGIC_EXTENDED) ? h.hdr_len : uint32_t(PLAIN_HEADER_LEN);
    // Unsigned addition may wrap: a plain header with len 0xFFFFFFF8 gives 16 + 0xFFFFFFF8 = 8,
    // which is below header_len and so gives the wrap away.
    g.size = g.header_len + h.len;
    // A size that wraps past 32 bits, that is smaller than the crc word, or smaller than its own header
    // cannot be a section; readers treat it like a failed checksum and never loop or read past a buffer.
    bool wrapped = g.size < g.header_len;
    g.valid = !wrapped && g.size >= 4 && g.size >= g.header_len;
    return g;
}

uint32_t section_crc(const uint8_t *section, uint32_t size) {
    // The crc word cannot cover itself, hence the skip of 4. A size below 4 would make size - 4
    // wrap to a huge length.
    return gen_crc(section + 4, size - 4, 0xFFFFFFFFu);
}

SectionRecord decode_section_record(const uint8_t *p, size_t available) {
    // Zeroing first leaves geometry.valid false for a short record, so a caller that tests only
    // validity still rejects it.
    SectionRecord r = {};
    r.got = available < HEADER_RECORD_LEN ? available : HEADER_RECORD_LEN;
    if (r.got > 0) memcpy(r.bytes, p, r.got);
    if (r.got == HEADER_RECORD_LEN) {
        r.header = read_header_record(r.bytes);
        r.type = section_type(r.header.magic);
        r.geometry = section_geometry(r.header);
    }
    return r;
}

SectionRecord read_section_record(FILE *stream) {
    uint8_t bytes[HEADER_RECORD_LEN];
    // For a plain section this reads 4 bytes beyond the 16-byte header, so a caller must seek back
    // to reach the payload start.
    size_t got = fread(bytes, 1, sizeof bytes, stream);
    return decode_section_record(bytes, got);
}

WalkStep walk_step(const uint8_t *data, size_t size, size_t offset, BundleEntry *entry) {
    entry->offset = offset;
    entry->header = SectionHeader{};
    entry->geometry = Geometry{};
    if (offset >= size) return WALK_END;
    size_t left = size - offset;
    SectionRecord r = decode_section_record(data + offset, left);
    if (r.got < HEADER_RECORD_LEN) return WALK_PARTIAL;
    entry->header = r.header;
    entry->geometry = r.geometry;
    if (!entry->geometry.valid) return WALK_MALFORMED;
    // Comparing with the bytes left, not offset + size with the end, avoids an overflow in the
    // sum. A valid size is at least 4, so a walk that adds it moves forward.
    if (entry->geometry.size > left) return WALK_TRUNCATED;
    return WALK_SECTION;
}

std::string version_text(uint32_t id) {
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", id >> 24, (id >> 16) & 0xFF, (id >> 8) & 0xFF, id & 0xFF);
    return text;
}

bool parse_version(const std::string &text, uint32_t *id) {
    uint32_t value = 0;
    size_t pos = 0;
    for (int field = 0; field < 4; field++) {
        if (field > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            pos++;
        }
        size_t start = pos;
        unsigned n = 0;
        // Three digits at most keep n below 1000. A fourth digit is left unread and fails the next
        // dot test or the final length test.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
            n = n * 10 + unsigned(text[pos++] - '0');
        if (pos == start || n > 255) return false;
        value = value << 8 | n;
    }
    if (pos != text.size()) return false;
    *id = value;
    return true;
}

void display_header(const uint8_t *header, int print) {
    if (!print) return;
    printf("  crc: 0x%08x\n", be32(header));
    printf("  len: 0x%08x\n", be32(header + 4));
    printf("magic: 0x%08x\n", be32(header + 8));
    printf("   id: 0x%08x\n", be32(header + 12));
}

// Reverses the byte order: 0x01475259 becomes 0x59524701.
uint32_t swapw(uint32_t word) {
    return (word >> 24) | ((word >> 8) & 0xFF00) | ((word << 8) & 0xFF0000) | (word << 24);
}

std::vector<uint8_t> make_section(uint32_t type, uint32_t id, const std::vector<uint8_t> &payload,
                                  uint16_t hdr_len, bool boot_header) {
    bool extended = hdr_len != 0;
    // The header length field itself sits in bytes 18 and 19, so an extended header must reach
    // past them.
    if (extended && hdr_len < HEADER_RECORD_LEN) return {};
    if (boot_header && payload.size() < BOOT_HEADER_OFFSET + PLAIN_HEADER_LEN) return {};
    size_t header_len = extended ? hdr_len : PLAIN_HEADER_LEN;
    // Keeps the whole section within 32 bits, as section_geometry demands.
    if (payload.size() > 0xFFFFFFFFu - header_len) return {};

    std::vector<uint8_t> s(header_len + payload.size(), 0);
    uint32_t magic = type | (extended ? MAGIC_EXTENDED : 0);
    put_be32(&s[4], uint32_t(payload.size()));
    put_be32(&s[8], magic);
    put_be32(&s[12], id);
    if (extended) put_be16(&s[18], hdr_len);
    std::copy(payload.begin(), payload.end(), s.begin() + long(header_len));
    if (boot_header) {
        // The boot loader carries a copy of its header; its crc word is not compared by any reader.
        uint8_t *copy = &s[header_len + BOOT_HEADER_OFFSET];
        std::copy(s.begin() + 4, s.begin() + 16, copy + 4);
    }
    // The crc comes last because it covers the header fields, the payload and the stamped boot
    // copy; a later change to any of them would invalidate it.
    put_be32(&s[0], gen_crc(&s[4], uint32_t(s.size() - 4), 0xFFFFFFFFu));
    return s;
}
