// The MAC address setting: the scan and the rebuilt text as a table, and the dialogue on a piped console
// with the command runner replaced at link time.
#include <gtest/gtest.h>
#include <string>

#include "boot/sequence.h"
#include "console/console_fixture.h"
#include "net/mgmt.h"
#include "support/board_stubs.h"

namespace {

// The scan returns how many fields it read, and only six make an address. It stops at the first
// character that does not fit, so dashes give 1. Text behind the sixth field does not lower the
// count, but it is lost, because the text is rebuilt from the numbers alone.
TEST(MacAddress, ScanAndRebuild) {
    struct Row {
        const char *typed;
        int count;
        const char *text;  // rebuilt from the numbers when six were read
    };
    const Row rows[] = {
        {"0:1:2:3:4:5", 6, "00:01:02:03:04:05"},
        {"AA:BB:CC:DD:EE:FF", 6, "aa:bb:cc:dd:ee:ff"},
        {"00:11:22:33:44:55", 6, "00:11:22:33:44:55"},
        {"1:2:3:4:5:6; reboot", 6, "01:02:03:04:05:06"},
        {"1:2:3:4:5:6$(reboot)", 6, "01:02:03:04:05:06"},
        {" 0x1a:2:3:4:5:6", 6, "1a:02:03:04:05:06"},
        // The command refuses a field above 0xff; the text keeps every digit rather than cutting it.
        {"100:2:3:4:5:6", 6, "100:02:03:04:05:06"},
        {"1:2:3:4:5", 5, nullptr},
        {"1-2-3-4-5-6", 1, nullptr},
        {"", 0, nullptr},
        {"Q", 0, nullptr},
        {"qq", 0, nullptr},
        {";reboot", 0, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.typed);
        unsigned numbers[6] = {};
        EXPECT_EQ(scan_mac_address(r.typed, numbers), r.count);
        // With fewer than six fields there is no address to format, so only the count is checked.
        if (r.text) {
            char text[MAC_TEXT_SIZE];
            format_mac_address(numbers, text, sizeof text);
            EXPECT_STREQ(text, r.text);
        }
    }
    // The longest text is six fields of 8 digits and five colons, 53 characters. MAC_TEXT_SIZE
    // must therefore be at least 54, or the text would be cut.
    const unsigned widest[6] = {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
    char text[MAC_TEXT_SIZE];
    format_mac_address(widest, text, sizeof text);
    EXPECT_EQ(std::string(text), "ffffffff:ffffffff:ffffffff:ffffffff:ffffffff:ffffffff");
}

// A plain pointer, so a row that begins with it must turn it into a std::string before anything
// can be appended.
const char *const PROMPT = "MAC address (format nn:nn:nn:nn:nn:nn): ";
const std::string INVALID = "Invalid MAC address. Try again please\n";

TEST(RunMacConfig, Dialogue) {
    struct Row {
        const char *name;
        std::string keys;
        bool interrupted;
        int result;
        std::vector<std::string> commands;
        std::string output;
    };
    // Input is limited to 17 keys, the length of a full address: of 1:2:3:4:5:6;reboot the final t
    // is the 18th and gives the bell instead of an echo. Only a lone lower-case q leaves; Q and qq
    // count as wrong addresses. An interrupt wins even over a complete address.
    const Row rows[] = {
        {"short fields are written with two digits",
         "0:1:2:3:4:5\r",
         false,
         1,
         {"sh -c ifconfig eth0 hw ether 00:01:02:03:04:05\n"},
         std::string(PROMPT) + "0:1:2:3:4:5\n"},
        {"upper case becomes lower case",
         "AA:BB:CC:DD:EE:FF\r",
         false,
         1,
         {"sh -c ifconfig eth0 hw ether aa:bb:cc:dd:ee:ff\n"},
         std::string(PROMPT) + "AA:BB:CC:DD:EE:FF\n"},
        {"trailing text never reaches the command; the 18th key rings the bell",
         "1:2:3:4:5:6;reboot\r",
         false,
         1,
         {"sh -c ifconfig eth0 hw ether 01:02:03:04:05:06\n"},
         std::string(PROMPT) + "1:2:3:4:5:6;reboo\a\n"},
        {"five fields, dashes, an empty line, Q and qq are asked again",
         "1:2:3:4:5\r1-2-3-4-5-6\r\rQ\rqq\r00:11:22:33:44:55\r",
         false,
         1,
         {"sh -c ifconfig eth0 hw ether 00:11:22:33:44:55\n"},
         std::string(PROMPT) + "1:2:3:4:5\n" + INVALID + PROMPT + "1-2-3-4-5-6\n" + INVALID + PROMPT + "\n" +
             INVALID + PROMPT + "Q\n" + INVALID + PROMPT + "qq\n" + INVALID + PROMPT + "00:11:22:33:44:55\n"},
        {"q leaves with nothing run", "q\r", false, 0, {}, std::string(PROMPT) + "q\n"},
        {"q after a wrong address",
         "1:2\rq\r",
         false,
         0,
         {},
         std::string(PROMPT) + "1:2\n" + INVALID + PROMPT + "q\n"},
        {"an interrupt during the question runs nothing",
         "1:2:3:4:5:6\r",
         true,
         0,
         {},
         std::string(PROMPT) + "1:2:3:4:5:6\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Forgets the commands of the previous row, so stub_commands() holds those of this row
        // only.
        stub_reset();
        sig_quit_raised = row.interrupted ? 1 : 0;
        int result;
        std::string output;
        {
            Console console(row.keys);
            result = run_mac_config();
            output = console.echo();
        }
        EXPECT_EQ(result, row.result);
        // An empty list also proves that nothing was run on the way out, which the result 0 alone
        // would not show.
        EXPECT_EQ(stub_commands(), row.commands);
        EXPECT_EQ(output, row.output);
    }
    // The flag and the recorded commands are global, and the last row leaves the flag set; later
    // tests in the same program must not see either.
    sig_quit_raised = 0;
    stub_reset();
}

}  // namespace
