// The boot environment parser (parse_env_region, which parse_uboot_env hands the 128 KiB region it reads
// from the environment partition): the region's bytes in, the boot flags out. The input is the region, so
// a run costs its own length rather than a full partition read. Whatever the text, each flag ends 0 or 1,
// the remote debug server implies the debugger, and rescue and diagnostics never both hold.
#include <cstring>
#include <memory>

#include "boot/env.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    gdb_enable = 0;
    gdbserver_enable = 0;
    gdbport = 1234;
    shell_enable = 0;
    memchk_enable = 0;
    rescue_enable = 0;
    standalone_diags = 0;
    if (size > UBOOT_ENV_LEN) size = UBOOT_ENV_LEN;
    // Exactly the region and the byte for its terminator, so a read past them is caught.
    std::unique_ptr<char[]> region(new char[size + 1]);
    memcpy(region.get(), data, size);
    parse_env_region(region.get(), size);

    auto flag = [](long v) { return v == 0 || v == 1; };
    if (!flag(gdb_enable) || !flag(gdbserver_enable) || !flag(shell_enable) || !flag(memchk_enable) ||
        !flag(rescue_enable) || !flag(standalone_diags))
        fuzz_fail("a flag other than 0 or 1");
    if (gdbserver_enable && !gdb_enable) fuzz_fail("the remote debug server without the debugger flag");
    if (rescue_enable && standalone_diags) fuzz_fail("rescue and diagnostics both set");
    return 0;
}
