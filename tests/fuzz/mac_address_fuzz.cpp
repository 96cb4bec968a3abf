// The MAC address dialogue of the rescue menu (run_mac_config, with scan_mac_address and
// format_mac_address): typed keys in, the interface command out. Whatever is typed, the only command is
// "ifconfig eth0 hw ether " with six groups of lower-case hexadecimal digits joined by colons: no typed byte
// reaches the shell. uartGetC and uartPutC are replaced at link time; after the input, "q" and Enter quit.
#include <string>
#include <vector>

#include "boot/sequence.h"
#include "console/uart.h"
#include "net/mgmt.h"
#include "support/board_stubs.h"
#include "support/fuzz_support.h"
#include "support/key_stream.h"

namespace {

KeyStream keys;
int commands;

bool rebuilt_address(const std::string &text) {
    int groups = 1;
    size_t digits = 0;
    for (char c : text) {
        if (c == ':') {
            if (digits < 2) return false;
            groups++;
            digits = 0;
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            digits++;
        } else {
            return false;
        }
    }
    return groups == 6 && digits >= 2;
}

}  // namespace

unsigned char uartGetC() { return keys.next(); }
void uartPutC(int) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    stub_command_action = [](const std::vector<std::string> &argv) -> int {
        const std::string prefix = "ifconfig eth0 hw ether ";
        const std::string line = argv.size() == 3 && argv[0] == "sh" ? argv[2] : "";
        bool shaped =
            line.size() > prefix.size() && line.compare(0, prefix.size(), prefix) == 0 && line.back() == '\n';
        if (!shaped || !rebuilt_address(line.substr(prefix.size(), line.size() - prefix.size() - 1)))
            fuzz_fail("the MAC command carries something other than a rebuilt address");
        commands++;
        return 0;
    };
    sig_quit_raised = 0;
    commands = 0;
    keys.start(data, size, "q\r");
    int result = run_mac_config();
    if (commands > 1 || result != commands) fuzz_fail("the result does not say whether the command ran");
    return 0;
}
