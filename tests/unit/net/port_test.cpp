// The bring-up of the management port with the command runner, the pauses and the link test replaced at
// link time: each case is the console as the operator sees it with every command, pause and link test
// written in brackets where it happens.
#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "boot/sequence.h"
#include "console/console_fixture.h"
#include "net/mgmt.h"
#include "support/board_stubs.h"
#include "support/dhcp_client.h"

namespace {

uint32_t addr(const char *dotted) {
    struct in_addr a = {};
    EXPECT_NE(inet_aton(dotted, &a), 0) << dotted;
    return a.s_addr;
}

// Console output and the stubs' calls merged in the order they happened.
struct Transcript {
    std::vector<long> marks;  // output written before each entry of stub_calls

    // The hooks hold a pointer to this object, so it must neither be copied nor be gone while a
    // stub can still be called. Each command is reported as successful; the link test answers with
    // the given value.
    explicit Transcript(int link) {
        stub_reset();
        stub_command_action = [this](const std::vector<std::string> &) {
            mark();
            return 0;
        };
        stub_pause_action = [this](unsigned) { mark(); };
        stub_link_action = [this, link] {
            mark();
            return link;
        };
    }
    void mark() {
        // Text still in the stdio buffer has not moved the descriptor's offset, so without the
        // flush a mark would fall too early. The offset is only usable while descriptor 1 is a
        // seekable file; on a pipe lseek gives -1.
        fflush(stdout);
        marks.push_back(lseek(1, 0, SEEK_CUR));
    }
    // Pairs marks and calls by index and puts each call after the output that preceded it. With
    // output "abcd", marks 1 and 3 and calls x and y, the result is "a[x]bc[y]d".
    std::string merge(const std::string &output) const {
        std::string text;
        long done = 0;
        for (size_t i = 0; i < stub_calls.size() && i < marks.size(); i++) {
            text += output.substr(done, marks[i] - done) + "[" + stub_calls[i] + "]";
            done = marks[i];
        }
        return text + output.substr(done);
    }
};

// Twenty pauses each followed by a dot, then one more after the line end: 21 pauses in all.
std::string dots() {
    std::string text = "Configuring management port...";
    for (int i = 0; i < 20; i++) text += "[pause 1].";
    return text + "\n[pause 1]";
}

struct ConfigureRow {
    const char *name;
    int use_dhcp;
    char port;
    const char *ip, *netmask, *gateway;
    int link;
    int result;
    std::string transcript;
};

// A newline inside the brackets belongs to the command string itself; the dhclient commands have
// none. The last row has no link and still expects 1, because only port '0' reaches the link test.
const ConfigureRow configure_rows[] = {
    {"fixed address with netmask and gateway", 0, '0', "10.200.0.9", "255.255.255.0", "10.200.0.1", 1, 1,
     "[sh -c ifconfig eth0 10.200.0.9\n]\tNetmask    : 255.255.255.0\n[sh -c ifconfig eth0 down\n]"
     "[sh -c ifconfig eth0 netmask 255.255.255.0\n][sh -c ifconfig eth0 up\n][pause 5]"
     "\tGateway    : 10.200.0.1\n[sh -c route add default gw 10.200.0.1\n]" +
         dots() + "[link]"},
    {"no netmask: its line and its three commands left out", 0, '0', "10.200.0.9", "0", "10.200.0.1", 1, 1,
     "[sh -c ifconfig eth0 10.200.0.9\n][pause 5]\tGateway    : 10.200.0.1\n"
     "[sh -c route add default gw 10.200.0.1\n]" +
         dots() + "[link]"},
    {"no gateway: no route", 0, '0', "10.200.0.9", "255.255.0.0", "0", 1, 1,
     "[sh -c ifconfig eth0 10.200.0.9\n]\tNetmask    : 255.255.0.0\n[sh -c ifconfig eth0 down\n]"
     "[sh -c ifconfig eth0 netmask 255.255.0.0\n][sh -c ifconfig eth0 up\n][pause 5]" +
         dots() + "[link]"},
    {"no link after the pauses", 0, '0', "10.200.0.9", "0", "0", 0, 0,
     "[sh -c ifconfig eth0 10.200.0.9\n][pause 5]" + dots() + "[link]Mgmt link not available. Quitting.\n"},
    {"DHCP: the client, three seconds, the link", 1, '0', "0", "0", "0", 1, 1,
     "[sh -c dhclient -1 eth0][pause 3][link]"},
    {"DHCP without a link", 1, '0', "0", "0", "0", 0, 0,
     "[sh -c dhclient -1 eth0][pause 3][link]Mgmt link not available. Quitting.\n"},
    {"another port is not tested", 1, '1', "0", "0", "0", 0, 1, "[sh -c dhclient -1 eth1][pause 3]"},
};

TEST(MgmtPortConfigure, CommandsPausesAndLines) {
    for (const auto &row : configure_rows) {
        SCOPED_TRACE(row.name);
        for (int interrupted : {0, 1}) {
            // The bring-up does not look at the interrupt flag.
            SCOPED_TRACE(interrupted ? "with the interrupt flag set" : "");
            sig_quit_raised = interrupted;
            int result;
            std::string text;
            {
                // Declared before the console, so it is destroyed after it. The merged text is
                // taken while both exist, and the checks run once both are gone.
                Transcript t(row.link);
                Console console("");
                result = mgmt_port_configure(row.use_dhcp, row.port, addr(row.ip), addr(row.netmask),
                                             addr(row.gateway));
                text = t.merge(console.echo());
            }
            EXPECT_EQ(result, row.result);
            EXPECT_EQ(text, row.transcript);
        }
    }
    // The flag is global: left at 1 it would leak into later tests.
    sig_quit_raised = 0;
    stub_reset();
}

TEST(MgmtPortSetup, DialogueThenBringUp) {
    ScratchDhcpClient dhclient;
    struct Row {
        const char *name;
        uint8_t allow_dhcp;
        std::string keys;
        int result;
        std::vector<std::string> commands;
    };
    // In the last row the two bare returns leave netmask and gateway unset, so the address command
    // is the only one expected.
    const Row rows[] = {
        {"a quit at the address runs nothing", 1, "n\rq\r", 0, {}},
        {"DHCP offered and chosen", 1, "y\r", 1, {"sh -c dhclient -1 eth0"}},
        {"DHCP not offered", 0, "10.0.0.5\r\r\r", 1, {"sh -c ifconfig eth0 10.0.0.5\n"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        stub_reset();
        int result;
        {
            Console console(row.keys);
            result = mgmt_port_setup(row.allow_dhcp);
        }
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(stub_commands(), row.commands);
        // The link test must be the last call exactly when the setup succeeds. The emptiness check
        // comes first because back() on an empty vector is undefined, as could happen in the quit
        // row.
        EXPECT_EQ(!stub_calls.empty() && stub_calls.back() == "link", row.result == 1);
    }
    stub_reset();
}

}  // namespace
