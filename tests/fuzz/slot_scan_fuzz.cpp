// The boot's slot scan and payload copy (copy_app_payload, the reader behind extract_image): a slot file's
// bytes in, what was found and what went into the archive out. The in-memory walk of image/section.h reads
// the same bytes as a second opinion: both must find the same section and judge it alike.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/extract.h"
#include "image/section.h"
#include "support/fuzz_support.h"

namespace {

bool accepted(uint32_t type) { return type == MAGIC_APP || type == MAGIC_DIAGS; }

struct Expected {
    PayloadResult result = PAYLOAD_NO_SECTION;
    uint32_t magic = 0;
    BundleEntry entry = {};
};

// The first application or diagnostics section as the in-memory walk finds it. The scan steps over a
// section of another type by its size without reading it, so only a damaged size, or the end of the file,
// stops it before that.
Expected walk(const uint8_t *data, size_t size) {
    Expected e;
    size_t offset = 0;
    for (;;) {
        BundleEntry entry;
        WalkStep step = walk_step(data, size, offset, &entry);
        if (step == WALK_END || step == WALK_PARTIAL) return e;
        e.magic = entry.header.magic;
        if (accepted(section_type(entry.header.magic))) {
            e.entry = entry;
            bool intact =
                step == WALK_SECTION && section_crc(data + offset, entry.geometry.size) == entry.header.crc;
            e.result = intact ? PAYLOAD_WRITTEN : PAYLOAD_BAD_CRC;
            return e;
        }
        if (step != WALK_SECTION) return e;
        offset += entry.geometry.size;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    File source = file_from_bytes(data, size);
    char *archive_bytes = nullptr;
    size_t archive_len = 0;
    FILE *archive = open_memstream(&archive_bytes, &archive_len);
    if (!archive) fuzz_fail("open_memstream");

    PayloadCopy copy = copy_app_payload(source.get(), archive);
    fclose(archive);

    Expected e = walk(data, size);
    if (copy.result != e.result) fuzz_fail("the scan and the walk judge the file differently");
    if (copy.magic != e.magic) fuzz_fail("the scan reports another last header than the walk read");
    if (copy.result == PAYLOAD_WRITTEN) {
        const uint8_t *payload = data + e.entry.offset + e.entry.geometry.header_len;
        if (copy.type != section_type(e.entry.header.magic)) fuzz_fail("the section's type is misreported");
        if (archive_len != e.entry.header.len || memcmp(archive_bytes, payload, archive_len) != 0)
            fuzz_fail("the archive does not hold exactly the section's payload");
    } else if (archive_len != 0) {
        fuzz_fail("a section that did not check out left bytes in the archive");
    }
    free(archive_bytes);
    return 0;
}
