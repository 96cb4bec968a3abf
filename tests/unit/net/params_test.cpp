// The network parameter dialogue on a piped console: the address test on values made from their bytes (so
// the byte order of the host cannot hide a wrong octet), and the whole dialogue as a table of answers.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "boot/sequence.h"
#include "console/console_fixture.h"
#include "net/mgmt.h"
#include "support/dhcp_client.h"

namespace {

// The address whose dotted form is a.b.c.d, laid out in memory as the network stores it.
uint32_t from_octets(unsigned a, unsigned b, unsigned c, unsigned d) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                    static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    uint32_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

std::string dotted(uint32_t addr) {
    // An address of zero and one that was never given look the same here, as they do to the
    // dialogue's caller.
    if (addr == 0) return "0";
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// Only the first octet counts: 0 and anything from 240 up are refused. Loopback and the multicast
// range 224 to 239 pass. The rows with 240 or 10 as the last octet would give the opposite answer
// if the wrong end of the word were tested.
TEST(VerifyIpAddress, FirstOctetFromOneTo239) {
    struct Row {
        unsigned a, b, c, d;
        int expected;
    };
    const Row rows[] = {
        {0, 0, 0, 0, 0},
        {0, 1, 2, 3, 0},
        {1, 0, 0, 0, 1},
        {10, 0, 0, 1, 1},
        {127, 0, 0, 1, 1},
        {224, 0, 0, 1, 1},
        {239, 255, 255, 255, 1},
        {240, 0, 0, 1, 0},
        {255, 255, 255, 255, 0},
        {255, 255, 255, 0, 0},
        // The other octets must not be read as the first one, in either byte order.
        {1, 2, 3, 240, 1},
        {240, 2, 3, 1, 0},
        {10, 0, 0, 0, 1},
        {0, 0, 0, 10, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.a) + "." + std::to_string(r.b) + "." + std::to_string(r.c) + "." +
                     std::to_string(r.d));
        EXPECT_EQ(verify_ip_address(from_octets(r.a, r.b, r.c, r.d)), r.expected);
    }
}

const char *const IP = "IP addr    :";
const char *const MASK = "Netmask    :";
const char *const GW = "Gateway    :";
const char *const DHCP = "Confirm: Use DHCP for network configuration? y/N: ";
// Used when the text cannot be read as an address, or is empty where one is required. It must be
// defined above dialogue_rows: both are built at start-up in the order they stand in the file.
const std::string BAD = "Invalid IP address. Try again please\n";
// The message for text that was read as an address but refused for its first octet. It repeats
// what was typed, so 0.1 appears as 0.1 and not as 0.0.0.1.
std::string rejected(const std::string &typed) {
    return "Invalid IP address " + typed + ". Try again please\n";
}

// With result 0 the other columns still count: an address accepted before a quit stays stored,
// while a refused one does not.
struct DialogueRow {
    const char *name;
    std::string keys;  // Enter is CR, as a serial terminal sends it
    bool offer_dhcp;   // allow_dhcp
    bool dhclient;     // the DHCP client is installed
    bool interrupted;  // sig_quit_raised already set, as by the interrupt key during a question
    int result;
    int use_dhcp;
    std::string ip, netmask, gateway;  // dotted, "0" when not given
    std::string output;                // the console: prompts, the editor's echo, the messages
};

const DialogueRow dialogue_rows[] = {
    {"an empty address is asked again, an empty netmask and gateway stay 0", "\r10.0.0.1\r\r\r", false, false,
     false, 1, 0, "10.0.0.1", "0", "0",
     std::string(IP) + "\n" + BAD + IP + "10.0.0.1\n" + MASK + "\n" + GW + "\n"},
    {"0.0.0.0 is no netmask, and no gateway either", "10.0.0.1\r0.0.0.0\r0.0.0.0\r10.0.0.254\r", false, false,
     false, 1, 0, "10.0.0.1", "0", "10.0.0.254",
     std::string(IP) + "10.0.0.1\n" + MASK + "0.0.0.0\n" + GW + "0.0.0.0\n" + rejected("0.0.0.0") + GW +
         "10.0.0.254\n"},
    {"255.255.255.0 is a netmask, not an address", "255.255.255.0\r10.0.0.2\r255.255.255.0\r\r", false, false,
     false, 1, 0, "10.0.0.2", "255.255.255.0", "0",
     std::string(IP) + "255.255.255.0\n" + rejected("255.255.255.0") + IP + "10.0.0.2\n" + MASK +
         "255.255.255.0\n" + GW + "\n"},
    {"240.0.0.1 and 0.1.2.3 are refused, 239.255.255.255 taken", "240.0.0.1\r0.1.2.3\r239.255.255.255\r\r\r",
     false, false, false, 1, 0, "239.255.255.255", "0", "0",
     std::string(IP) + "240.0.0.1\n" + rejected("240.0.0.1") + IP + "0.1.2.3\n" + rejected("0.1.2.3") + IP +
         "239.255.255.255\n" + MASK + "\n" + GW + "\n"},
    {"127.0.0.1 is taken, as address and gateway", "127.0.0.1\r\r127.0.0.1\r", false, false, false, 1, 0,
     "127.0.0.1", "0", "127.0.0.1", std::string(IP) + "127.0.0.1\n" + MASK + "\n" + GW + "127.0.0.1\n"},
    {"the short and the hexadecimal forms", "10.1\r0xffffff00\r0xa.0.0.1\r", false, false, false, 1, 0,
     "10.0.0.1", "255.255.255.0", "10.0.0.1",
     std::string(IP) + "10.1\n" + MASK + "0xffffff00\n" + GW + "0xa.0.0.1\n"},
    {"text that is no address", "ten\r10.0.0.1\rmask\r\r\r", false, false, false, 1, 0, "10.0.0.1", "0", "0",
     std::string(IP) + "ten\n" + BAD + IP + "10.0.0.1\n" + MASK + "mask\n" + BAD + MASK + "\n" + GW + "\n"},
    {"Q at the address quits", "Q\r", false, false, false, 0, 0, "0", "0", "0", std::string(IP) + "Q\n"},
    {"quit at the netmask quits", "10.0.0.1\rquit\r", false, false, false, 0, 0, "10.0.0.1", "0", "0",
     std::string(IP) + "10.0.0.1\n" + MASK + "quit\n"},
    {"q.1.2.3 at the gateway quits", "10.0.0.1\r\rq.1.2.3\r", false, false, false, 0, 0, "10.0.0.1", "0", "0",
     std::string(IP) + "10.0.0.1\n" + MASK + "\n" + GW + "q.1.2.3\n"},
    {"a refused address is not stored, also before a quit", "240.0.0.1\rq\r", false, false, false, 0, 0, "0",
     "0", "0", std::string(IP) + "240.0.0.1\n" + rejected("240.0.0.1") + IP + "q\n"},
    {"a refused gateway and then Enter leave no gateway", "10.0.0.1\r\r0.1\r\r", false, false, false, 1, 0,
     "10.0.0.1", "0", "0",
     std::string(IP) + "10.0.0.1\n" + MASK + "\n" + GW + "0.1\n" + rejected("0.1") + GW + "\n"},
    {"y chooses DHCP and no address is asked", "y\r", true, true, false, 1, 1, "0", "0", "0",
     std::string(DHCP) + "y\n\n"},
    {"Y chooses DHCP", "Y\r", true, true, false, 1, 1, "0", "0", "0", std::string(DHCP) + "Y\n\n"},
    {"yes chooses DHCP", "yes\r", true, true, false, 1, 1, "0", "0", "0", std::string(DHCP) + "yes\n\n"},
    {"n keeps the fixed addresses", "n\r10.0.0.1\r\r\r", true, true, false, 1, 0, "10.0.0.1", "0", "0",
     std::string(DHCP) + "n\n\n" + IP + "10.0.0.1\n" + MASK + "\n" + GW + "\n"},
    {"an empty answer is no", "\r10.0.0.1\r\r\r", true, true, false, 1, 0, "10.0.0.1", "0", "0",
     std::string(DHCP) + "\n\n" + IP + "10.0.0.1\n" + MASK + "\n" + GW + "\n"},
    {"q at the DHCP question is no, not a quit", "q\r10.0.0.1\r\r\r", true, true, false, 1, 0, "10.0.0.1",
     "0", "0", std::string(DHCP) + "q\n\n" + IP + "10.0.0.1\n" + MASK + "\n" + GW + "\n"},
    {"without the DHCP client the address comes first", "10.0.0.1\r\r\r", true, false, false, 1, 0,
     "10.0.0.1", "0", "0", std::string(IP) + "10.0.0.1\n" + MASK + "\n" + GW + "\n"},
    {"DHCP not offered: the address comes first", "10.0.0.1\r\r\r", false, true, false, 1, 0, "10.0.0.1", "0",
     "0", std::string(IP) + "10.0.0.1\n" + MASK + "\n" + GW + "\n"},
    {"an interrupt seen after the DHCP answer ends the dialogue", "y\r", true, true, true, 0, 0, "0", "0",
     "0", std::string(DHCP) + "y\n"},
    {"an interrupt does not end an address question", "10.0.0.1\r\r\r", false, false, true, 1, 0, "10.0.0.1",
     "0", "0", std::string(IP) + "10.0.0.1\n" + MASK + "\n" + GW + "\n"},
};

// At an address question any text starting with q or Q quits, even q.1.2.3. At the DHCP question q
// is simply not a yes. That question appears only when DHCP is both offered and installed;
// otherwise the first key sequence already answers the address.
TEST(MgmtPortParams, Dialogue) {
    // Declared outside the loop, so one scratch client serves all rows and each row switches it on
    // or off.
    ScratchDhcpClient dhclient;
    for (const auto &row : dialogue_rows) {
        SCOPED_TRACE(row.name);
        dhclient.installed(row.dhclient);
        // Set before the dialogue starts. Only the DHCP question looks at it: there it ends the
        // dialogue with 0, even after a y, while the address questions go on and return 1.
        sig_quit_raised = row.interrupted ? 1 : 0;
        // Neither 0 nor 1, so each row proves that the dialogue writes the choice itself, also
        // when it is left early.
        uint8_t use_dhcp = 7;
        // Zero means "not given". The dialogue may leave these untouched, after a quit or with
        // DHCP chosen, and the rows then expect 0.
        uint32_t ip = 0, netmask = 0, gateway = 0;
        int result;
        std::string output;
        {
            Console console(row.keys);
            result = mgmt_port_params(&use_dhcp, &ip, &netmask, &gateway, row.offer_dhcp ? 1 : 0);
            output = console.echo();
        }
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(use_dhcp, row.use_dhcp);
        EXPECT_EQ(dotted(ip), row.ip);
        EXPECT_EQ(dotted(netmask), row.netmask);
        EXPECT_EQ(dotted(gateway), row.gateway);
        // Compares the whole exchange, so the order of the questions, the repeats and the blank
        // line after the DHCP answer are all fixed. After an interrupt that blank line is missing.
        EXPECT_EQ(output, row.output);
        // The dialogue reads the flag; only the rescue menu clears it.
        EXPECT_EQ(sig_quit_raised, row.interrupted ? 1 : 0);
    }
    // The flag is global and the last row sets it, so it is cleared for the tests that follow.
    sig_quit_raised = 0;
}

}  // namespace
