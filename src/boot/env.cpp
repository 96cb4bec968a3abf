// Boot environment flags: each key is looked up as a plain substring of the whole environment text, so a key
// counts wherever its first occurrence stands, also inside another entry's name or value.
#include "boot/env.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/flash.h"

int32_t gdb_enable = 0;
int32_t gdbserver_enable = 0;
int32_t gdbport = 1234;
uint8_t shell_enable = 0;
uint8_t memchk_enable = 0;
int32_t rescue_enable = 0;
int32_t standalone_diags = 0;

namespace {

// The text right after the first occurrence of key, or nullptr when the key is absent.
const char *value_of(const char *text, const char *key) {
    const char *found = strstr(text, key);
    return found ? found + strlen(key) : nullptr;
}

// 1 when the value begins with the given prefix (bytes compared exactly, only the prefix's length).
int starts_with(const char *value, const char *prefix) { return strncmp(value, prefix, strlen(prefix)) == 0; }

}  // namespace

void parse_env_region(char *region, size_t length) {
    // Entries end in NUL bytes; as spaces they make one text that the keys are searched in. Erased flash
    // (0xFF) is left as it is and simply matches no key.
    for (size_t i = 0; i < length; i++)
        if (region[i] == '\0') region[i] = ' ';
    region[length] = '\0';

    const char *value;
    if ((value = value_of(region, "gdb="))) gdb_enable = starts_with(value, "on");
    if ((value = value_of(region, "gdbserver="))) {
        gdbserver_enable = starts_with(value, "on");
        // The remote debug server is a debugger mode too.
        if (gdbserver_enable) gdb_enable = 1;
    }
    if ((value = value_of(region, "gdbport="))) {
        // "%d" skips leading white space, so with an empty value the number of a later entry would be taken;
        // a later entry that begins with a letter leaves the port as it is.
        int port;
        if (sscanf(value, "%d", &port) == 1) gdbport = port;
    }
    if ((value = value_of(region, "shell="))) shell_enable = uint8_t(starts_with(value, "on"));
    if ((value = value_of(region, "memchk="))) memchk_enable = uint8_t(starts_with(value, "on"));
    if ((value = value_of(region, "diagnostics="))) rescue_enable = starts_with(value, "rescue");
    if ((value = value_of(region, "diagnostics="))) standalone_diags = starts_with(value, "diags");
}

int parse_uboot_env() {
    // Zeroed first: a partition that ends before the region does leaves the rest of it empty text.
    std::unique_ptr<char[]> region(new (std::nothrow) char[UBOOT_ENV_LEN + 1]());
    if (!region) return -1;
    if (api_flash_read(region.get(), uboot_env_fd, UBOOT_ENV_OFFSET, UBOOT_ENV_LEN) != 0) return -1;
    parse_env_region(region.get(), UBOOT_ENV_LEN);
    return 0;
}
