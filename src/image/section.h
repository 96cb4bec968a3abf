// Image sections: the 16-byte header (crc, len, magic, id) or its extended form with hdr_len, the type
// codes, and the one place that turns a header record into a section's geometry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr uint32_t MAGIC_BASE = 0x00475259;
constexpr uint32_t MAGIC_APP = 0x01475259;
constexpr uint32_t MAGIC_UBOOT = 0x02475259;
constexpr uint32_t MAGIC_KERNEL = 0x03475259;
constexpr uint32_t MAGIC_RFS = 0x04475259;
constexpr uint32_t MAGIC_DFT = 0x05475259;
constexpr uint32_t MAGIC_DIAGS = 0x06475259;
constexpr uint32_t MAGIC_EXTENDED = 0x80000000;  // bit 31 of magic: extended header

constexpr size_t HEADER_RECORD_LEN = 20;  // every reader fetches this much at a section start
constexpr size_t PLAIN_HEADER_LEN = 16;
constexpr size_t BOOT_HEADER_OFFSET = 240;  // a boot loader payload carries a header copy here

// Big-endian fields, whatever the host's byte order.
uint32_t be32(const uint8_t *p);
uint16_t be16(const uint8_t *p);
void put_be32(uint8_t *p, uint32_t v);
void put_be16(uint8_t *p, uint16_t v);

struct SectionHeader {
    uint32_t crc;
    uint32_t len;
    uint32_t magic;  // bit 31 included
    uint32_t id;
    uint16_t hdr_len;  // bytes 18-19; meaningful only with MAGIC_EXTENDED set
};

// Decodes a 20-byte header record.
SectionHeader read_header_record(const uint8_t *record);

// magic with bit 31 cleared.
uint32_t section_type(uint32_t magic);
bool is_known_type(uint32_t type);
// "app", "uboot", "kernel", "rfs", "dft", "diags"; nullptr for a type of no known kind.
const char *type_name(uint32_t type);
// The type for one of the names above; 0 when the name is not one of them.
uint32_t type_from_name(const std::string &name);

struct Geometry {
    uint32_t header_len;  // payload offset
    uint32_t size;        // whole section: header and payload
    bool valid;           // false when the size is below 4, below the header length, or wraps past 32 bits
};

Geometry section_geometry(const SectionHeader &h);

// The header record at a section start as every walker reads it: how many of its bytes were there and what
// they say. Each walker applies its own end rules to it (a record cut short, a size that is no section, a
// section running past the end of its container).
struct SectionRecord {
    uint8_t bytes[HEADER_RECORD_LEN];  // zero past got
    size_t got;                        // bytes present, 0 to HEADER_RECORD_LEN
    SectionHeader header;              // decoded from bytes when got is HEADER_RECORD_LEN, zeros otherwise
    uint32_t type;
    Geometry geometry;
};

// The record in the first `available` bytes at p (at most HEADER_RECORD_LEN of them are looked at).
SectionRecord decode_section_record(const uint8_t *p, size_t available);
// The record at the stream's position; the position moves past the bytes read.
SectionRecord read_section_record(FILE *stream);

// The section test: gen_crc over bytes 4 to size - 1 of a section held in memory. size must be at least 4,
// as every valid geometry gives; the section is valid when the result equals its crc word.
uint32_t section_crc(const uint8_t *section, uint32_t size);

// One step of the walk over a bundle held in memory: what lies at `offset`.
enum WalkStep {
    WALK_SECTION,    // a whole section inside the buffer; the next one starts at offset + geometry.size
    WALK_END,        // no bytes left: the walk ended cleanly
    WALK_PARTIAL,    // 1 to 19 bytes left, too few for a header record: the file ends there
    WALK_MALFORMED,  // the header gives an impossible size; nothing after it can be located
    WALK_TRUNCATED,  // the header is readable but the section runs past the end of the buffer
};

struct BundleEntry {
    size_t offset;
    SectionHeader header;  // filled for WALK_SECTION, WALK_MALFORMED and WALK_TRUNCATED
    Geometry geometry;
};

WalkStep walk_step(const uint8_t *data, size_t size, size_t offset, BundleEntry *entry);

// "a.b.c.d" from the id word, most significant byte first.
std::string version_text(uint32_t id);
// Parses "a.b.c.d" (each 0-255) into an id word; false on any other text.
bool parse_version(const std::string &text, uint32_t *id);

// Trace dump of the four header words when print is nonzero.
void display_header(const uint8_t *header, int print);
uint32_t swapw(uint32_t word);

// Builds one section with a valid crc. hdr_len 0 gives a plain header; otherwise an extended header of
// hdr_len bytes (20 to 65535). boot_header stamps the 16-byte header copy at payload byte 240 (the payload
// must be at least 256 bytes then; returns an empty vector otherwise).
std::vector<uint8_t> make_section(uint32_t type, uint32_t id, const std::vector<uint8_t> &payload,
                                  uint16_t hdr_len, bool boot_header);
