// The image's env-setup reader (load_env_setup): the file in, the variables it sets out. setenv is
// replaced at link time (--wrap) by a recorder, so the fuzzer's own environment is left alone. Every name
// and value is one token: at most 511 bytes up to a NUL, none of them white space.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "boot/launch.h"
#include "support/fuzz_support.h"

namespace {

std::vector<std::pair<std::string, std::string>> settings;

bool token(const std::string &text) {
    size_t n = strlen(text.c_str());
    if (n > 511) return false;
    for (size_t i = 0; i < n; i++)
        if (isspace(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

}  // namespace

extern "C" int __wrap_setenv(const char *name, const char *value, int replace) {
    if (!name || !value || replace != 1) fuzz_fail("setenv called without a name, a value or replace");
    settings.emplace_back(name, value);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    settings.clear();
    File env = file_from_bytes(data, size);
    int count = load_env_setup(env.get());
    if (count < 0 || size_t(count) != settings.size()) fuzz_fail("the count is not the number of names set");
    for (const auto &s : settings) {
        // A token that begins with a NUL byte reads as an empty name, which the environment refuses.
        if (!token(s.first) || !token(s.second)) fuzz_fail("a name or value that is not one token");
    }
    return 0;
}
