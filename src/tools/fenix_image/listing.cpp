// The section walk of info, verify, extract and the summaries of create and bundle, and its listings.
#include "tools/fenix_image/listing.h"

#include <cinttypes>
#include <cstring>

namespace {

constexpr uint32_t SECTION_MARK_MASK = 0x00FFFFFF;  // bits 0-23 of magic: the section mark MAGIC_BASE
// The text listing holds up to this many rows before printing them, because column widths can only
// be settled once the rows of a batch are known.
constexpr size_t BATCH_ROWS = 4096;

// Erased flash reads 0xFF: true when every byte of source from offset on is 0xFF.
bool erased_to_end(const Source &source, uint64_t offset, bool *read_ok) {
    // The offset must not lie past source.size, or the subtraction wraps. A short remainder gets a
    // buffer of just its own size.
    std::vector<uint8_t> buffer(source.size - offset < IO_PIECE ? size_t(source.size - offset) : IO_PIECE);
    for (uint64_t at = offset; at < source.size;) {
        size_t n = size_t(source.size - at < buffer.size() ? source.size - at : buffer.size());
        // A failed read also returns false, so the caller has to look at *read_ok before taking
        // false to mean that other data was found.
        if (!source_read(source, at, buffer.data(), n)) {
            *read_ok = false;
            return false;
        }
        for (size_t i = 0; i < n; i++)
            if (buffer[i] != 0xFF) return false;
        at += n;
    }
    return true;
}

std::string hex32(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

std::string form_text(const ListedSection &s) {
    if (!(s.header.magic & MAGIC_EXTENDED)) return "plain";
    return "ext:" + std::to_string(s.header_len);
}

std::string crc_text(const ListedSection &s) {
    std::string text = hex32(s.header.crc) + " " + status_name(s.status);
    // Only a bad section shows the second value: for a good one it equals the stored CRC, and for
    // a truncated or malformed one nothing was computed.
    if (s.status == SECTION_BAD) text += ", computed " + hex32(s.computed_crc);
    return text;
}

// The order here is shared with right_aligned and with the row built in listing_add; a new column
// has to go into all three at the same place.
const char *column_names[] = {"#", "OFFSET", "TYPE", "FORM", "LEN", "SIZE", "VERSION", "CRC"};
constexpr size_t COLUMNS = sizeof column_names / sizeof column_names[0];
// Numbers line up on their last digit.
const bool right_aligned[COLUMNS] = {true, true, false, false, true, true, false, false};

void print_row(const TextListing &listing, const std::vector<std::string> &row) {
    std::string line;
    for (size_t c = 0; c < COLUMNS; c++) {
        const std::string &field = row[c];
        // The comparison keeps the unsigned subtraction from wrapping when a field is wider than
        // its column.
        size_t pad = listing.widths[c] > field.size() ? listing.widths[c] - field.size() : 0;
        if (c > 0) line += "  ";
        if (right_aligned[c]) line.append(pad, ' ');
        line += field;
        // The last column gets no padding, so lines don't end in blanks.
        if (!right_aligned[c] && c + 1 < COLUMNS) line.append(pad, ' ');
    }
    fprintf(listing.to, "%s\n", line.c_str());
}

void flush_rows(TextListing &listing) {
    if (listing.held.empty()) return;
    // Widths are set up once, at the first batch, and kept from then on. With a header row they
    // start at the lengths of the names, so "OFFSET" gives at least 6.
    if (listing.widths.empty()) {
        for (const char *name : column_names) listing.widths.push_back(listing.header_row ? strlen(name) : 0);
    }
    // The whole batch is measured before any of it is printed, since a later row may widen a
    // column.
    for (const auto &row : listing.held)
        for (size_t c = 0; c < COLUMNS; c++)
            if (row[c].size() > listing.widths[c]) listing.widths[c] = row[c].size();
    if (listing.header_row && !listing.printed_header) {
        print_row(listing, std::vector<std::string>(column_names, column_names + COLUMNS));
        listing.printed_header = true;
    }
    for (const auto &row : listing.held) print_row(listing, row);
    listing.held.clear();
}

}  // namespace

const char *status_name(SectionStatus status) {
    switch (status) {
    case SECTION_GOOD:
        return "good";
    case SECTION_BAD:
        return "bad";
    case SECTION_TRUNCATED:
        return "truncated";
    case SECTION_MALFORMED:
        return "malformed";
    }
    return "malformed";
}

std::string type_text(uint32_t type) {
    if (const char *name = type_name(type)) return name;
    return hex32(type);
}

// Each pass reads one header record at offset, decides whether the file ends there, classifies the
// section, optionally checks its CRC, hands it to on_section and moves on by its size. A failed
// read leaves tail at TAIL_NONE, the same as a clean end, so callers must test read_ok first.
WalkResult walk_sections(const Source &source, const std::function<bool(const ListedSection &)> &on_section,
                         bool check_crc) {
    WalkResult result;
    result.file_size = source.size;
    uint64_t offset = 0;
    for (uint64_t index = 0;; index++) {
        if (offset >= source.size) {
            result.tail = TAIL_NONE;
            break;
        }
        uint64_t left = source.size - offset;
        uint8_t record[HEADER_RECORD_LEN];
        size_t got = size_t(left < HEADER_RECORD_LEN ? left : HEADER_RECORD_LEN);
        if (!source_read(source, offset, record, got)) {
            result.read_ok = false;
            break;
        }
        // A partition dump: the section (if any) is followed by erased flash to the end.
        static const uint8_t erased_header[PLAIN_HEADER_LEN] = {
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // This comes before the check for a partial record, so an erased tail that holds a plain
        // header but not a full record counts as erased.
        if (got >= PLAIN_HEADER_LEN && memcmp(record, erased_header, PLAIN_HEADER_LEN) == 0) {
            // A header of all 0xFF with other data after it is not a tail; it goes on to be
            // decoded like any other.
            bool erased = erased_to_end(source, offset, &result.read_ok);
            if (!result.read_ok) break;
            if (erased) {
                result.tail = TAIL_ERASED;
                result.tail_at = offset;
                break;
            }
        }
        if (got < HEADER_RECORD_LEN) {
            result.tail = TAIL_PARTIAL;
            result.tail_at = offset;
            break;
        }
        SectionRecord r = decode_section_record(record, got);
        // Only the first section must carry the mark. Later ones without it are still listed,
        // judged by their geometry and CRC.
        if (index == 0 && (r.header.magic & SECTION_MARK_MASK) != MAGIC_BASE) {
            result.tail = TAIL_NOT_IMAGE;
            result.first_magic = r.header.magic;
            break;
        }
        ListedSection s = {};
        s.index = index;
        s.offset = offset;
        s.header = r.header;
        s.type = r.type;
        s.header_len = r.geometry.header_len;
        // The geometry's 32-bit size wraps for a header that gives more; the listing shows the real sum.
        s.size = uint64_t(r.geometry.header_len) + r.header.len;
        // With a 16-byte header and a len of 0xFFFFFFF8 the sum is 0x100000008, which 32 bits
        // would cut to 8; here it is malformed. This test precedes the one against left, so an
        // impossible size is not reported as truncated.
        if (!r.geometry.valid || s.size > 0xFFFFFFFFu)
            s.status = SECTION_MALFORMED;
        else if (s.size > left)
            s.status = SECTION_TRUNCATED;
        else
            s.status = SECTION_GOOD;
        if (s.status == SECTION_GOOD && check_crc) {
            uint32_t crc = 0xFFFFFFFFu;
            // The CRC starts four bytes into the section: one of 100 bytes at offset 200 is summed
            // from 204 up to 300. If the read fails, the section is neither counted nor passed to
            // on_section.
            if (!source_crc(source, offset + 4, offset + s.size, &crc)) {
                result.read_ok = false;
                break;
            }
            s.computed_crc = crc;
            if (crc != s.header.crc) s.status = SECTION_BAD;
        } else if (s.status == SECTION_GOOD) {
            // Without a check the stored value is copied, so equal CRCs prove nothing in that
            // mode.
            s.computed_crc = s.header.crc;
        }
        // Counting comes before the callback, so the totals include a section at which the walk
        // stops.
        result.sections++;
        if (s.status == SECTION_GOOD || s.status == SECTION_BAD) result.section_bytes += s.size;
        if (s.status != SECTION_GOOD) result.bad++;
        bool go_on = on_section(s);
        // A truncated or malformed section is still shown, but gives no usable start for a next
        // one. A bad CRC leaves the size usable, so the walk continues past it.
        if (s.status == SECTION_TRUNCATED || s.status == SECTION_MALFORMED || !go_on) {
            result.tail = TAIL_STOPPED;
            result.tail_at = offset;
            break;
        }
        // The size is at most left here, so offset can reach source.size but never pass it.
        offset += s.size;
    }
    return result;
}

void listing_add(TextListing &listing, const ListedSection &s) {
    listing.held.push_back({std::to_string(s.index), std::to_string(s.offset), type_text(s.type),
                            form_text(s), std::to_string(s.header.len), std::to_string(s.size),
                            version_text(s.header.id), crc_text(s)});
    if (listing.held.size() >= BATCH_ROWS) flush_rows(listing);
}

void listing_finish(TextListing &listing, const WalkResult &result, bool totals) {
    // Rows still held must come out before the closing lines. With no rows at all, not even the
    // column names are printed.
    flush_rows(listing);
    FILE *to = listing.to;
    if (result.tail == TAIL_PARTIAL)
        fprintf(to, "partial: %" PRIu64 " bytes at offset %" PRIu64 ", too few for a section header\n",
                result.file_size - result.tail_at, result.tail_at);
    if (result.tail == TAIL_ERASED)
        fprintf(to, "erased from offset %" PRIu64 " to the end\n", result.tail_at);
    if (totals)
        fprintf(to, "total: %" PRIu64 " %s, %" PRIu64 " bytes, %" PRIu64 " bad\n", result.sections,
                result.sections == 1 ? "section" : "sections", result.section_bytes, result.bad);
}

// Every string printed is ASCII from a fixed set or formed here, so none needs escaping.
void json_begin(FILE *to, uint64_t file_size) {
    // The object and its array stay open until json_end closes them.
    fprintf(to, "{\n  \"size\": %" PRIu64 ",\n  \"sections\": [", file_size);
}

void json_section(FILE *to, const ListedSection &s) {
    const SectionHeader &h = s.header;
    // The comma depends on the section's index, so the output is valid only if section 0 is
    // printed first.
    fprintf(to,
            "%s\n    {\"offset\": %" PRIu64 ", \"type\": \"%s\", \"magic\": %" PRIu32
            ", \"magic_hex\": \"%s\", \"form\": \"%s\", \"header_len\": %" PRIu32 ", \"len\": %" PRIu32
            ", \"size\": %" PRIu64 ", \"id\": %" PRIu32 ", \"version\": \"%s\", \"crc\": %" PRIu32
            ", \"crc_hex\": \"%s\", \"status\": \"%s\"}",
            s.index ? "," : "", s.offset, type_text(s.type).c_str(), h.magic, hex32(h.magic).c_str(),
            (h.magic & MAGIC_EXTENDED) ? "extended" : "plain", s.header_len, h.len, s.size, h.id,
            version_text(h.id).c_str(), h.crc, hex32(h.crc).c_str(), status_name(s.status));
}

void json_end(FILE *to, const WalkResult &result) {
    uint64_t partial = result.tail == TAIL_PARTIAL ? result.file_size - result.tail_at : 0;
    // An empty array closes on the same line, as "[]".
    fprintf(to, "%s],\n  \"partial\": %" PRIu64 ",\n  \"erased_from\": ", result.sections ? "\n  " : "",
            partial);
    if (result.tail == TAIL_ERASED)
        fprintf(to, "%" PRIu64, result.tail_at);
    else
        fputs("null", to);
    fprintf(to, ",\n  \"image\": %s\n}\n", result.tail == TAIL_NOT_IMAGE ? "false" : "true");
}
