// The TFTP rescue's dialogue and bring-up on a piped console, with the command runner, the pauses and the
// link test replaced at link time. Every case ends before a download attempt: those run the real client
// into the real /tmp/image and are exercised on the simulated board.
#include "console/tftp_rescue.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#include "boot/sequence.h"
#include "console_fixture.h"
#include "net/mgmt.h"
#include "support/board_stubs.h"
#include "support/dhcp_client.h"

namespace {

const std::string HEAD =
    "Performing TFTP rescue. Please answer the following questions (enter 'q' to quit):\n";
const std::string ADDRESSES = "IP addr    :10.200.0.9\nNetmask    :\nGateway    :\n";
const std::string SERVER = "Server addr:10.200.0.1\n";
const std::string NAME = "Image Filename: ";
const std::string INVALID_NAME = "Invalid filename. Try again please\n";
const std::string ANSWERS = "10.200.0.9\r\r\r10.200.0.1\r";

std::string bring_up() {
    std::string text = "Configuring management port...";
    for (int i = 0; i < 20; i++) text += ".";
    return text + "\n";
}

struct Row {
    const char *name;
    std::string keys;
    bool interrupted;  // the flag already set, as by the interrupt key during the dialogue
    int link;          // what the link test reports
    int interrupt_at;  // the one-second pause of the dots during which the interrupt key comes; 0: none
    std::vector<std::string> commands;
    std::string output;
};

const std::vector<std::string> FIXED = {"sh -c ifconfig eth0 10.200.0.9\n"};

const Row rows[] = {
    {"q at the address ends it before the server question", "q\r", false, 1, 0, {}, HEAD + "IP addr    :q\n"},
    {"q at the server", "10.200.0.9\r\r\rq\r", false, 1, 0, {}, HEAD + ADDRESSES + "Server addr:q\n"},
    {"the server must be given and pass the address test",
     "10.200.0.9\r\r\r\r0.0.0.0\r10.200.0.1\rq\r",
     false,
     1,
     0,
     {},
     HEAD + ADDRESSES +
         "Server addr:\nInvalid IP address. Try again please\nServer addr:0.0.0.0\n"
         "Invalid IP address 0.0.0.0. Try again please\n" +
         SERVER + NAME + "q\n"},
    {"empty, one-character and Q names are asked again; qq is a name", ANSWERS + "\rx\rQ\rqq\r", false, 0, 0,
     FIXED,
     HEAD + ADDRESSES + SERVER + NAME + "\n" + INVALID_NAME + NAME + "x\n" + INVALID_NAME + NAME + "Q\n" +
         INVALID_NAME + NAME + "qq\n" + bring_up() + "Mgmt link not available. Quitting.\n"},
    {"an interrupt during the questions ends the run right after the name",
     ANSWERS + "bundle.img\r",
     true,
     1,
     0,
     {},
     HEAD + ADDRESSES + SERVER + NAME + "bundle.img\n"},
    {"an interrupt and a short name end it too",
     ANSWERS + "x\r",
     true,
     1,
     0,
     {},
     HEAD + ADDRESSES + SERVER + NAME + "x\n"},
    {"an interrupt during the dots: all twenty, then no attempt", ANSWERS + "bundle.img\r", false, 1, 10,
     FIXED, HEAD + ADDRESSES + SERVER + NAME + "bundle.img\n" + bring_up()},
    {"the netmask and gateway are applied; no DHCP is offered",
     "10.200.0.9\r255.255.255.0\r10.200.0.1\r10.200.0.1\rbundle.img\r",
     false,
     0,
     0,
     {"sh -c ifconfig eth0 10.200.0.9\n", "sh -c ifconfig eth0 down\n",
      "sh -c ifconfig eth0 netmask 255.255.255.0\n", "sh -c ifconfig eth0 up\n",
      "sh -c route add default gw 10.200.0.1\n"},
     HEAD + "IP addr    :10.200.0.9\nNetmask    :255.255.255.0\nGateway    :10.200.0.1\n" + SERVER + NAME +
         "bundle.img\n\tNetmask    : 255.255.255.0\n\tGateway    : 10.200.0.1\n" + bring_up() +
         "Mgmt link not available. Quitting.\n"},
};

TEST(TftpRescue, DialogueAndBringUp) {
    // The DHCP client is there, and still the question is not asked.
    ScratchDhcpClient dhclient;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        stub_reset();
        sig_quit_raised = row.interrupted ? 1 : 0;
        int seconds_paused = 0;
        stub_pause_action = [&](unsigned seconds) {
            if (seconds == 1 && ++seconds_paused == row.interrupt_at) sig_quit_raised = 1;
        };
        stub_link_action = [&] { return row.link; };
        int result;
        std::string output;
        {
            Console console(row.keys);
            result = run_tftp_rescue();
            output = console.echo();
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(stub_commands(), row.commands);
        EXPECT_EQ(output, row.output);
    }
    sig_quit_raised = 0;
    stub_reset();
}

}  // namespace
