// The version parser (parse_version, behind fenix-image's -V) and the version text: any text in, a version
// word or a refusal out. Accepted is exactly four groups of one to three decimal digits, each 0-255, joined by
// points; the text of every word reads back as that word.
#include <string>

#include "image/section.h"
#include "support/fuzz_support.h"

namespace {

bool well_formed(const std::string &text, uint32_t *id) {
    uint32_t value = 0;
    size_t pos = 0;
    for (int group = 0; group < 4; group++) {
        size_t end = text.find('.', pos);
        if (group == 3) end = text.size();
        if (end == std::string::npos) return false;
        std::string digits = text.substr(pos, end - pos);
        if (digits.empty() || digits.size() > 3) return false;
        for (char c : digits)
            if (c < '0' || c > '9') return false;
        unsigned n = unsigned(std::stoul(digits));
        if (n > 255) return false;
        value = value << 8 | n;
        pos = end + 1;
    }
    *id = value;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    uint32_t id = 0xDEADBEEF, expected = 0;
    bool ok = parse_version(text, &id);
    bool want = well_formed(text, &expected);
    if (ok != want)
        fuzz_fail(want ? "a well-formed version was refused" : "a malformed version was accepted");
    if (ok && id != expected) fuzz_fail("the version word is wrong");

    if (size >= 4) {
        uint32_t word = be32(data), back = 0;
        if (!parse_version(version_text(word), &back) || back != word)
            fuzz_fail("the text of a version word does not read back as that word");
    }
    return 0;
}
