// The boot flags read from the environment text: substring keys, first occurrence, exact value prefixes.
#include "boot/env.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Flags {
    int32_t gdb, gdbserver, port;
    int shell, memchk;
    int32_t rescue, diags;
};

constexpr Flags defaults = {0, 0, 1234, 0, 0, 0, 0};

struct EnvCase {
    const char *name;
    std::vector<std::string> entries;  // each stored with its terminating NUL, in this order
    char filler;                       // what the rest of the region holds
    Flags expected;
};

void reset_flags() {
    gdb_enable = 0;
    gdbserver_enable = 0;
    gdbport = 1234;
    shell_enable = 0;
    memchk_enable = 0;
    rescue_enable = 0;
    standalone_diags = 0;
}

Flags current_flags() {
    return {gdb_enable,    gdbserver_enable, gdbport,         shell_enable,
            memchk_enable, rescue_enable,    standalone_diags};
}

// A region as the partition holds it: the entries, then filler up to the full length, plus the NUL slot.
std::vector<char> make_region(const std::vector<std::string> &entries, char filler) {
    std::vector<char> region(UBOOT_ENV_LEN + 1, filler);
    size_t pos = 0;
    for (const auto &e : entries) {
        memcpy(&region[pos], e.c_str(), e.size() + 1);
        pos += e.size() + 1;
    }
    return region;
}

const EnvCase env_cases[] = {
    {"no entries", {"bootdelay=3", "baudrate=115200"}, '\0', defaults},
    {"server implies debugger", {"gdbserver=on", "gdb=off"}, '\0', {1, 1, 1234, 0, 0, 0, 0}},
    {"debugger alone", {"gdb=on", "gdbserver=off"}, '\0', {1, 0, 1234, 0, 0, 0, 0}},
    {"port 80", {"gdbport=80"}, '\0', {0, 0, 80, 0, 0, 0, 0}},
    {"negative port taken as is", {"gdbport=-7"}, '\0', {0, 0, -7, 0, 0, 0, 0}},
    {"empty port before a name", {"gdbport=", "bootcmd=run boot"}, '\0', defaults},
    // "%d" skips the separating space, so an empty value takes the digits of the next entry.
    {"empty port before digits", {"gdbport=", "9000x=1"}, '\0', {0, 0, 9000, 0, 0, 0, 0}},
    {"rescue menu", {"diagnostics=rescue"}, '\0', {0, 0, 1234, 0, 0, 1, 0}},
    {"diagnostics boot", {"diagnostics=diags"}, '\0', {0, 0, 1234, 0, 0, 0, 1}},
    {"other diagnostics value", {"diagnostics=other"}, '\0', defaults},
    {"key inside another value",
     {"bootargs=console=ttyS0 shell=on", "shell=off"},
     '\0',
     {0, 0, 1234, 1, 0, 0, 0}},
    {"key inside a longer name", {"myshell=on"}, '\0', {0, 0, 1234, 1, 0, 0, 0}},
    {"first occurrence wins", {"shell=off", "extra=shell=on"}, '\0', defaults},
    {"prefix only", {"shell=only", "memchk=one"}, '\0', {0, 0, 1234, 1, 1, 0, 0}},
    {"case matters", {"shell=ON", "memchk=On", "gdb=oN"}, '\0', defaults},
    {"memory checker", {"memchk=on"}, '\0', {0, 0, 1234, 0, 1, 0, 0}},
    {"everything",
     {"gdb=on", "gdbport=4444", "shell=on", "memchk=on", "diagnostics=rescue"},
     '\0',
     {1, 0, 4444, 1, 1, 1, 0}},
    {"entries followed by erased flash", {"shell=on", "gdbport=99"}, '\xff', {0, 0, 99, 1, 0, 0, 0}},
    {"all NUL", {}, '\0', defaults},
    {"erased partition", {}, '\xff', defaults},
};

class EnvRegion : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EnvRegion, SetsTheFlags) {
    const EnvCase &c = GetParam();
    reset_flags();
    std::vector<char> region = make_region(c.entries, c.filler);
    parse_env_region(region.data(), UBOOT_ENV_LEN);
    Flags got = current_flags();
    EXPECT_EQ(got.gdb, c.expected.gdb);
    EXPECT_EQ(got.gdbserver, c.expected.gdbserver);
    EXPECT_EQ(got.port, c.expected.port);
    EXPECT_EQ(got.shell, c.expected.shell);
    EXPECT_EQ(got.memchk, c.expected.memchk);
    EXPECT_EQ(got.rescue, c.expected.rescue);
    EXPECT_EQ(got.diags, c.expected.diags);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvRegion, ::testing::ValuesIn(env_cases),
                         [](const ::testing::TestParamInfo<EnvCase> &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// An entry cut off by the end of the region is compared only up to the NUL put after the region.
TEST(EnvRegion, ValueCutByTheRegionEnd) {
    reset_flags();
    std::vector<char> region(UBOOT_ENV_LEN + 1, '\0');
    const char tail[] = "shell=o";
    memcpy(&region[UBOOT_ENV_LEN - strlen(tail)], tail, strlen(tail));
    region[UBOOT_ENV_LEN] = 'n';  // the spare byte is overwritten, never read as part of the text
    parse_env_region(region.data(), UBOOT_ENV_LEN);
    EXPECT_EQ(shell_enable, 0);
}

// A flag the environment does not mention keeps the value it had.
TEST(EnvRegion, AbsentKeyKeepsTheFlag) {
    reset_flags();
    gdbport = 5555;
    shell_enable = 1;
    std::vector<char> region = make_region({"gdb=on"}, '\0');
    parse_env_region(region.data(), UBOOT_ENV_LEN);
    EXPECT_EQ(gdbport, 5555);
    EXPECT_EQ(shell_enable, 1);
    EXPECT_EQ(gdb_enable, 1);
}

}  // namespace
