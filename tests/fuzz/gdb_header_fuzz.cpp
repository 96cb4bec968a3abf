// The debugger header (copy_gdb_payload, the reader behind extract_gdb): the other slot's file in, the
// copied debugger payload out. Only an application or diagnostics first section is copied, from its header
// length for len bytes, and the copy stops at the end of the file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot/gdb.h"
#include "image/section.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    File source = file_from_bytes(data, size);
    char *out = nullptr;
    size_t out_len = 0;
    FILE *output = open_memstream(&out, &out_len);
    if (!output) fuzz_fail("open_memstream");
    int copied = copy_gdb_payload(source.get(), output, 1);
    fclose(output);

    uint8_t record[HEADER_RECORD_LEN] = {};
    memcpy(record, data, size < sizeof record ? size : sizeof record);
    SectionHeader h = read_header_record(record);
    uint32_t type = section_type(h.magic);
    bool wanted = type == MAGIC_APP || type == MAGIC_DIAGS;
    if (copied != (wanted ? 1 : 0)) fuzz_fail("a header of another type was taken, or a wanted one refused");

    std::string expected;
    if (wanted) {
        size_t start = section_geometry(h).header_len;
        const char *bytes = reinterpret_cast<const char *>(data);
        if (start < size) expected.assign(bytes + start, std::min<size_t>(h.len, size - start));
    }
    if (std::string(out ? out : "", out_len) != expected)
        fuzz_fail("the copy is not the payload the file holds");
    free(out);
    return 0;
}
