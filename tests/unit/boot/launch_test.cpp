// The image's environment file: whitespace-separated name/value tokens of at most 511 characters.
#include "boot/launch.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "platform/file.h"

namespace {

int load(const std::string &text) {
    File f(tmpfile());
    fputs(text.c_str(), f.get());
    rewind(f.get());
    return load_env_setup(f.get());
}

std::string env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "<unset>";
}

TEST(EnvSetup, PairsOfTokens) {
    unsetenv("FX_A");
    unsetenv("FX_B");
    setenv("FX_C", "old", 1);
    EXPECT_EQ(load("FX_A 1\n\tFX_C   new value\n"), 3);
    EXPECT_EQ(env("FX_A"), "1");
    EXPECT_EQ(env("FX_C"), "new");  // replaced
    EXPECT_EQ(env("value"), "");    // the fifth token, a name without a value
    unsetenv("FX_A");
    unsetenv("FX_C");
    unsetenv("value");
}

// A name left without a value at the end of the file is set to the empty string.
TEST(EnvSetup, NameWithoutValueAtTheEnd) {
    unsetenv("FX_A");
    unsetenv("FX_B");
    EXPECT_EQ(load("FX_A 1 FX_B"), 2);
    EXPECT_EQ(env("FX_A"), "1");
    EXPECT_EQ(env("FX_B"), "");
    unsetenv("FX_A");
    unsetenv("FX_B");
}

// A token longer than 511 characters is cut; its rest is the next token.
TEST(EnvSetup, LongTokenIsCut) {
    std::string name = "FX_" + std::string(508, 'N');  // 511 characters
    std::string text = name + "REST tail\n";
    unsetenv(name.c_str());
    unsetenv("tail");
    EXPECT_EQ(load(text), 2);
    EXPECT_EQ(env(name.c_str()), "REST");
    EXPECT_EQ(env("tail"), "");
    unsetenv(name.c_str());
    unsetenv("tail");
}

TEST(EnvSetup, EmptyFileSetsNothing) { EXPECT_EQ(load(" \n\n"), 0); }

}  // namespace
