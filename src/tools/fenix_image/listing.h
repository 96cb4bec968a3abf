// The walk over a file of sections as fenix-image shows it: each section's header, its size in 64 bits and
// its CRC verdict, and how the file ends (cleanly, with a partial header record, in erased flash, or not an
// image at all); and the plain and JSON listings of it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "image/section.h"
#include "tools/fenix_image/files.h"

enum SectionStatus { SECTION_GOOD, SECTION_BAD, SECTION_TRUNCATED, SECTION_MALFORMED };

struct ListedSection {
    uint64_t index;  // 0 for the first section of the file
    uint64_t offset;
    SectionHeader header;
    uint32_t type;          // magic with bit 31 cleared
    uint32_t header_len;    // the payload's offset in the section
    uint64_t size;          // header length + len, computed so that it never wraps
    uint32_t computed_crc;  // for a whole section (good or bad)
    SectionStatus status;
};

enum WalkTail {
    TAIL_NONE,       // the last section ends where the file ends, or the file is empty
    TAIL_PARTIAL,    // 1 to 19 bytes after the last section: too few for a header record
    TAIL_ERASED,     // erased flash (0xFF) from a section start to the end of the file
    TAIL_NOT_IMAGE,  // the first header lacks the section mark: the file is no image
    TAIL_STOPPED,    // the walk stopped at a truncated or malformed section, or where the caller asked
};

struct WalkResult {
    bool read_ok = true;  // false when a read failed (the reason is printed)
    WalkTail tail = TAIL_NONE;
    uint64_t tail_at = 0;  // where the tail starts
    uint64_t file_size = 0;
    uint64_t sections = 0;       // every section listed
    uint64_t section_bytes = 0;  // the sizes of the whole ones (good or bad) added up
    uint64_t bad = 0;            // the ones that are bad, truncated or malformed
    uint32_t first_magic = 0;    // the magic word of the first header, for TAIL_NOT_IMAGE
};

// Walks source from byte 0 and calls on_section for each section, in file order; on_section returns false
// to stop the walk after that section. check_crc off leaves every whole section "good" unread.
WalkResult walk_sections(const Source &source, const std::function<bool(const ListedSection &)> &on_section,
                         bool check_crc = true);

const char *status_name(SectionStatus status);
// app ... diags, or 0x%08x for a section of no known type.
std::string type_text(uint32_t type);

// The plain listing: rows in aligned columns, held back in batches so that a file of any number of
// sections takes little memory (each batch is aligned, and no batch is narrower than the one before).
struct TextListing {
    FILE *to;
    bool header_row;  // print the column names above the first batch
    std::vector<std::vector<std::string>> held;
    std::vector<size_t> widths;
    bool printed_header = false;
};

void listing_add(TextListing &listing, const ListedSection &s);
// Prints what is held, then the lines for the file's end; with totals, the totals line too.
void listing_finish(TextListing &listing, const WalkResult &result, bool totals);

// The JSON listing, printed as the walk goes: begin, one call per section, end.
void json_begin(FILE *to, uint64_t file_size);
void json_section(FILE *to, const ListedSection &s);
void json_end(FILE *to, const WalkResult &result);
