// The XMODEM-1K receiver against a scripted sender in virtual time (the error paths), and against lrzsz's
// sx over a pty pair (the real sender).
#include "serial/xmodem.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "serial/line_fake.h"
#include "serial/pty_pair.h"
#include "support/board_stubs.h"
#include "support/scratch_dir.h"

// Tests the CRC code first, then whole transfers through Xmodem1K. The scripted tests build the
// sender's side as steps, run the receiver in virtual time and compare four results: the return
// value, the output file, the bytes it wrote to the line and its messages on stderr. The real-mode
// tests run a second thread that plays the operator's terminal on the pty master while the
// receiver runs in the main thread. Either way a transfer needs an Enter before it, and a
// completed one needs another for the switch back.
extern char **environ;

namespace {

using line_fake::expect;
using line_fake::pause;
using line_fake::send;
using line_fake::Step;

// Bit by bit, as the CRC-16/XMODEM definition reads: polynomial 0x1021, initial 0, no reflection, no final XOR.
uint16_t crc16_bitwise(const std::string &data) {
    // The byte enters at the top, and eight shifts push it out, applying the polynomial for each 1
    // that leaves bit 15. For the single byte 0x01 the register starts at 0x0100, reaches 0x8000
    // after seven shifts, and the eighth gives 0x1021, which is therefore the expected entry 1 of
    // the table.
    uint16_t crc = 0;
    for (unsigned char byte : data) {
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// With a start value of 0, the CRC of one byte is exactly its table entry, so the table can be
// checked without the update function.
TEST(Crc16, TableEntriesAreTheCrcOfTheirSingleByte) {
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(crctab[i], crc16_bitwise(std::string(1, static_cast<char>(i)))) << "entry " << i;
}

TEST(Crc16, TableDrivenUpdateAgreesWithTheBitwiseCrc) {
    const std::string check = "123456789";
    // 0x31c3 is the published check value of this CRC, which ties both implementations to the
    // standard and not just to each other.
    EXPECT_EQ(xmodem_crc_update(0, reinterpret_cast<const unsigned char *>(check.data()), check.size()),
              0x31c3);
    // The fixed seed gives the same 3000 bytes in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string data;
    for (int i = 0; i < 3000; i++) data += static_cast<char>(rng());
    // In two pieces, as the receiver updates it pass by pass.
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    // The result of the first 1000 bytes is the start value for the other 2000; the update must
    // keep no state outside its return value for this to match.
    uint16_t crc = xmodem_crc_update(xmodem_crc_update(0, p, 1000), p + 1000, data.size() - 1000);
    EXPECT_EQ(crc, crc16_bitwise(data));
}

// Neighbouring bytes differ by 7 modulo 256, so a lost or shifted byte changes the content, and
// different seeds tell the blocks apart in the file.
std::string filled(size_t size, unsigned char seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// One block on the line: header, number, complement, data, CRC high byte first.
std::string block(unsigned char number, const std::string &data, uint16_t crc_xor = 0) {
    // The size of the data alone picks the header: 1024 bytes give STX, any other length gives
    // SOH. A nonzero crc_xor damages the CRC but leaves the data intact: 1 spoils its low byte,
    // 0x100 its high byte.
    std::string b(1, data.size() == 1024 ? XMODEM_STX : XMODEM_SOH);
    b += static_cast<char>(number);
    b += static_cast<char>(255 - number);
    b += data;
    uint16_t crc = crc16_bitwise(data) ^ crc_xor;
    b += static_cast<char>(crc >> 8);
    b += static_cast<char>(crc & 0xff);
    return b;
}

std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

const std::string ENTER = "\r";
const std::string B1 = filled(128, 1), B2 = filled(1024, 2), B3 = filled(128, 3);

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class Receive : public testing::Test {
   protected:
    void SetUp() override {
        stub_reset();
        stub_pause_action = [](unsigned seconds) { line_fake::advance_seconds(seconds); };
        line_fake::set_path(pty.path);
        out = scratch.file("xmodem-received");
    }
    void TearDown() override { line_fake::set_path("/nonexistent/serial-line"); }

    // Runs the receiver against the script; its result.
    int receive(std::vector<Step> steps) {
        // Also clears the log of written bytes, which stays readable after this returns; the tests
        // inspect it then.
        line_fake::use_script(std::move(steps));
        testing::internal::CaptureStderr();
        int result = Xmodem1K(out.c_str());
        trace = testing::internal::GetCapturedStderr();
        return result;
    }

    PtyPair pty;
    ScratchDir scratch;
    std::string out;
    std::string trace;
};

// The sender's side of the end: EOT, NAK, EOT, ACK, then Enter for the switch back.
std::vector<Step> with_end(std::vector<Step> steps) {
    // The first EOT is answered with NAK and only the repeated one with ACK. This is why the
    // expected bytes of a completed transfer end in NAK, ACK even when no block was refused.
    for (Step s : {send(bytes({XMODEM_EOT})), expect(XMODEM_NAK), send(bytes({XMODEM_EOT})),
                   expect(XMODEM_ACK), send("\n")})
        steps.push_back(s);
    return steps;
}

// The sender's side of a cancel: five CAN, then Enter once the receiver's drain is over.
std::vector<Step> with_cancel(std::vector<Step> steps) {
    for (int i = 0; i < 5; i++) steps.push_back(expect(XMODEM_CAN));
    // A line feed sent at once would be swallowed by the drain, and the wait of the switch back
    // would then find nothing.
    steps.push_back(pause(2500));
    steps.push_back(send("\n"));
    return steps;
}

struct ReceiveCase {
    const char *name;
    std::vector<Step> script;
    // The number of data bytes accepted; 0 stands both for a cancelled transfer and for a
    // completed empty one, which only receiver_wrote tells apart.
    int result;
    // What the file holds afterwards. Blocks accepted before a cancel stay in it.
    std::string file;
    std::string receiver_wrote;  // every byte the receiver sent, in order
};

const unsigned char C = XMODEM_CRC_REQUEST, ACK = XMODEM_ACK, NAK = XMODEM_NAK, CAN = XMODEM_CAN;

std::vector<ReceiveCase> receive_cases() {
    std::vector<ReceiveCase> cases;
    cases.push_back({"mixed_block_sizes",
                     with_end({send(ENTER), expect(C), send(block(1, B1)), expect(ACK), send(block(2, B2)),
                               expect(ACK), send(block(3, B3)), expect(ACK)}),
                     128 + 1024 + 128, B1 + B2 + B3, bytes({C, ACK, ACK, ACK, NAK, ACK})});
    // Requests go out at 0, 1, 2, 3 and 4 seconds while the sender is silent. The expect counts
    // from 4500 ms, so the sixth one, at 5 seconds, is the one answered.
    cases.push_back({"late_start_is_asked_again_every_second",
                     with_end({send(ENTER), pause(4500), expect(C), send(block(1, B1)), expect(ACK)}), 128,
                     B1, bytes({C, C, C, C, C, C, ACK, NAK, ACK})});
    // None of these may start or end the transfer: each is followed by a fresh request, and a
    // single CAN is not enough to cancel.
    cases.push_back({"noise_lone_can_and_early_ack_before_data_ask_again",
                     with_end({send(ENTER), expect(C), send("xyz" + bytes({ACK})), expect(C),
                               send(bytes({CAN})), expect(C), send(block(1, B1)), expect(ACK)}),
                     128, B1, bytes({C, C, C, ACK, NAK, ACK})});
    // Its data and CRC then pass as noise before the next header: no byte of them is a protocol byte.
    cases.push_back({"block_zero_first_is_not_data",
                     with_end({send(ENTER), expect(C), send(block(0, std::string(128, 'z'))), expect(C),
                               send(block(1, B3)), expect(ACK)}),
                     128, B3, bytes({C, C, ACK, NAK, ACK})});
    // This is what a sender does when an ACK was lost on the way. The repeat needs its own ACK or
    // the sender would be stuck, but its data must not be written again: 256 bytes, not 384.
    cases.push_back({"repeated_block_is_acknowledged_and_written_once",
                     with_end({send(ENTER), expect(C), send(block(1, B1)), expect(ACK), send(block(1, B1)),
                               expect(ACK), send(block(2, B3)), expect(ACK)}),
                     256, B1 + B3, bytes({C, ACK, ACK, ACK, NAK, ACK})});
    // A gap in the numbers means a block is lost for good, since the sender has already moved on.
    // NAK could not bring it back, so the receiver cancels.
    cases.push_back(
        {"block_three_after_one_cancels",
         with_cancel({send(ENTER), expect(C), send(block(1, B1)), expect(ACK), send(block(3, B3))}), 0, B1,
         bytes({C, ACK, CAN, CAN, CAN, CAN, CAN})});
    // The third failure is answered with the five CAN in place of a NAK.
    cases.push_back(
        {"three_bad_blocks_in_a_row_cancel",
         with_cancel({send(ENTER), expect(C), send(block(1, B1)), expect(ACK), send(block(2, B3, 1)),
                      expect(NAK), send(block(2, B3, 1)), expect(NAK), send(block(2, B3, 1))}),
         0, B1, bytes({C, ACK, NAK, NAK, CAN, CAN, CAN, CAN, CAN})});
    // Four blocks are refused in all, but never three in succession. Without the reset after the
    // good block 2, the first bad block 3 would be the third failure and cancel.
    cases.push_back({"two_bad_blocks_then_a_good_one_start_the_count_again",
                     with_end({send(ENTER), expect(C), send(block(1, B1)), expect(ACK), send(block(2, B3, 1)),
                               expect(NAK), send(block(2, B3, 0x100)), expect(NAK), send(block(2, B3)),
                               expect(ACK), send(block(3, B1, 1)), expect(NAK), send(block(3, B1, 1)),
                               expect(NAK), send(block(3, B1)), expect(ACK)}),
                     384, B1 + B3 + B1, bytes({C, ACK, NAK, NAK, ACK, NAK, NAK, ACK, NAK, ACK})});
    std::string short_block = block(2, B2);
    // Offset 500 lies in the data, behind the three header bytes, so 1028 bytes arrive where 1029
    // are announced. The block must be refused as a whole and accepted when sent again.
    short_block.erase(500, 1);
    cases.push_back({"byte_missing_inside_a_block_is_refused",
                     with_end({send(ENTER), expect(C), send(block(1, B1)), expect(ACK), send(short_block),
                               expect(NAK), send(block(2, B2)), expect(ACK)}),
                     128 + 1024, B1 + B2, bytes({C, ACK, NAK, ACK, NAK, ACK})});
    // The number of the last good block would be taken for a repeat if a stale byte stood in for it.
    cases.push_back({"header_without_block_number_is_refused",
                     with_end({send(ENTER), expect(C), send(block(1, B1)), expect(ACK),
                               send(bytes({XMODEM_SOH})), expect(NAK), send(block(2, B3)), expect(ACK)}),
                     256, B1 + B3, bytes({C, ACK, NAK, ACK, NAK, ACK})});
    std::string cut_crc = block(2, B3);
    cut_crc.pop_back();
    cases.push_back({"block_without_its_last_crc_byte_is_refused",
                     with_end({send(ENTER), expect(C), send(block(1, B1)), expect(ACK), send(cut_crc),
                               expect(NAK), send(block(2, B3)), expect(ACK)}),
                     256, B1 + B3, bytes({C, ACK, NAK, ACK, NAK, ACK})});
    // The second CAN has its top bit set and must still count as one. No block was accepted, so
    // the file stays empty.
    cases.push_back({"can_can_before_data_is_the_sender_cancelling",
                     with_cancel({send(ENTER), expect(C), send(bytes({CAN, CAN | 0x80}))}), 0, "",
                     bytes({C, CAN, CAN, CAN, CAN, CAN})});
    // The result is 0 as for a cancel, but the receiver writes NAK and ACK, not CAN.
    cases.push_back({"eot_before_any_block_completes_empty", with_end({send(ENTER), expect(C)}), 0, "",
                     bytes({C, NAK, ACK})});
    return cases;
}

class ReceiveTable : public Receive, public testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveTable, AgainstAScriptedSender) {
    const ReceiveCase &c = GetParam();
    EXPECT_EQ(receive(c.script), c.result);
    // Catches a receiver that returned early and left part of the sender's dialogue unread.
    EXPECT_TRUE(line_fake::script_done());
    EXPECT_EQ(slurp(out), c.file);
    EXPECT_EQ(line_fake::written_bytes(), c.receiver_wrote);
    // A result of 0 may be a cancel, so the closing message is required only when data arrived.
    if (c.result > 0) {
        EXPECT_NE(trace.find("All done\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Xmodem1K, ReceiveTable, testing::ValuesIn(receive_cases()),
                         [](const testing::TestParamInfo<ReceiveCase> &info) { return info.param.name; });

TEST_F(Receive, TheCrcRequestOfALateStartComesOnceASecond) {
    receive(with_end({send(ENTER), pause(4500), expect(C), send(block(1, B1)), expect(ACK)}));
    std::vector<uint64_t> requests;
    for (const auto &w : line_fake::written())
        if (w.byte == C) requests.push_back(w.at_ms);
    ASSERT_EQ(requests.size(), 6u);
    // The upper bound leaves up to 100 ms for the receiver's polling between two requests.
    for (size_t i = 1; i < requests.size(); i++) {
        EXPECT_GE(requests[i] - requests[i - 1], 1000u);
        EXPECT_LT(requests[i] - requests[i - 1], 1100u);
    }
}

TEST_F(Receive, ASingleEotCompletesAfterFiveQuietSeconds) {
    // The sender stays silent after the NAK: the second EOT is missing, and the receiver must
    // finish by itself.
    EXPECT_EQ(receive({send(ENTER), expect(C), send(block(1, B1)), expect(ACK), send(bytes({XMODEM_EOT})),
                       expect(NAK), expect(ACK), send("\n")}),
              128);
    const auto &w = line_fake::written();
    // Stops the test here on any other sequence, so w[2] is surely the NAK and w[3] the ACK below.
    ASSERT_EQ(line_fake::written_bytes(), bytes({C, ACK, NAK, ACK}));
    EXPECT_GE(w[3].at_ms - w[2].at_ms, 5000u);
    EXPECT_LT(w[3].at_ms - w[2].at_ms, 5100u);
    EXPECT_EQ(trace, "EOT\nAll done\n");
}

// On the board standard error is the console, the very line of the exchange: the receiver's notes must not
// come between its protocol bytes. A note just ahead of the NAK that answers the first EOT is how a sender
// such as sx, which takes any other byte for a refusal and drops what it has read with it, came to drop the
// final ACK and report a transfer incomplete that had arrived.
struct ConsoleCase {
    const char *name;
    std::vector<Step> script;
    std::string on_the_line;
};

void PrintTo(const ConsoleCase &c, std::ostream *os) { *os << c.name; }

class ReceiverNotes : public Receive, public testing::WithParamInterface<ConsoleCase> {};

TEST_P(ReceiverNotes, ComeOnlyAfterTheExchangeAndInOrder) {
    int console[2];
    ASSERT_EQ(pipe2(console, O_NONBLOCK | O_CLOEXEC), 0);
    fflush(stderr);
    int saved = dup(2);
    dup2(console[1], 2);
    line_fake::console_on_line(console[0]);
    line_fake::use_script(GetParam().script);
    Xmodem1K(out.c_str());
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(console[1]);
    std::string heard = line_fake::line_transcript();
    line_fake::console_on_line(-1);
    close(console[0]);
    EXPECT_TRUE(line_fake::script_done());
    EXPECT_EQ(heard, GetParam().on_the_line);
}

INSTANTIATE_TEST_SUITE_P(
    Xmodem1K, ReceiverNotes,
    testing::Values(ConsoleCase{"completed",
                                with_end({send(ENTER), expect(C), send(block(1, B1)), expect(ACK)}),
                                bytes({C, ACK, NAK, ACK}) + "EOT\nAll done\n"},
                    ConsoleCase{"single_eot",
                                {send(ENTER), expect(C), send(block(1, B1)), expect(ACK),
                                 send(bytes({XMODEM_EOT})), expect(NAK), expect(ACK), send("\n")},
                                bytes({C, ACK, NAK, ACK}) + "EOT\nAll done\n"},
                    ConsoleCase{"lone_can_then_data",
                                with_end({send(ENTER), expect(C), send(bytes({CAN})), expect(C),
                                          send(block(1, B1)), expect(ACK)}),
                                bytes({C, C, ACK, NAK, ACK}) + "CAN\nEOT\nAll done\n"},
                    ConsoleCase{"cancelled_by_the_sender",
                                with_cancel({send(ENTER), expect(C), send(bytes({CAN, CAN}))}),
                                bytes({C, CAN, CAN, CAN, CAN, CAN}) + "CAN\n"}),
    [](const testing::TestParamInfo<ConsoleCase> &info) { return info.param.name; });

TEST_F(Receive, BlockNumbersWrapFrom255To0) {
    std::vector<Step> steps = {send(ENTER), expect(C)};
    std::string expected;
    // The cast makes n = 256, 257 and 258 the numbers 0, 1 and 2. Block 0 is refused as the first
    // block but must be taken as the next one after 255.
    for (int n = 1; n <= 258; n++) {
        std::string data = filled(128, static_cast<unsigned char>(n));
        steps.push_back(send(block(static_cast<unsigned char>(n), data)));
        steps.push_back(expect(ACK));
        expected += data;
    }
    EXPECT_EQ(receive(with_end(steps)), 258 * 128);
    EXPECT_EQ(slurp(out), expected);
}

TEST_F(Receive, AnOutputFileThatCannotBeOpenedSwitchesTheLineBack) {
    out = "/nonexistent/dir/image";
    std::string shown;
    // The Enter at 0 completes the switch; the one due at 100 ms is for the switch back, which
    // must happen although the transfer never starts.
    EXPECT_EQ(receive({send(ENTER), pause(100), send("\n")}), -1);
    EXPECT_NE(trace.find("Can't open file!: No such file or directory"), std::string::npos) << trace;
    EXPECT_TRUE(line_fake::script_done());  // the Enter of the switch back was read
    // No request was sent, so no sender is left waiting for a receiver that has given up.
    EXPECT_EQ(line_fake::written_bytes(), "");
}

TEST_F(Receive, ALineThatCannotBeOpenedIsReported) {
    line_fake::set_path("/nonexistent/ttyS0");
    EXPECT_EQ(receive({}), -1);
    EXPECT_EQ(trace, "Can't open serial port!: No such file or directory\n");
}

// The terminal goes away after the switch: the receiver would otherwise ask it to start once a second for
// ever, since the start phase has no limit.
TEST(HungUpLine, EndsTheTransferAsCancelled) {
    stub_reset();
    stub_pause_action = [](unsigned) { usleep(1000); };
    PtyPair pty;
    struct termios t = pty.settings();
    cfmakeraw(&t);
    pty.set(t);
    line_fake::set_path(pty.path);
    line_fake::use_real(pty.master);
    std::thread terminal([&] {
        struct pollfd p = {pty.master, POLLIN, 0};
        while (poll(&p, 1, 20) == 0) write(pty.master, "\r", 1);
        // Closing the master hangs the line up for every descriptor of it.
        close(pty.master);
        pty.master = -1;
    });
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ScratchDir scratch;
    int result = Xmodem1K(scratch.file("xmodem-hung-up").c_str());
    terminal.join();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    line_fake::set_path("/nonexistent/serial-line");
}

// lrzsz's sx over a pty pair: its standard input and output are pipes pumped to and from the master, as a
// terminal program would relay them (sx given the master itself would set the slave's modes).
class RealSender : public testing::TestWithParam<std::tuple<bool, size_t>> {};

std::string random_file(size_t size) {
    // Seeded with the size, so each size has its own content, the same in every run.
    std::mt19937 rng(static_cast<unsigned>(size));
    std::string s;
    for (size_t i = 0; i < size; i++) s += static_cast<char>(rng());
    // Flow-control and interrupt bytes, and the simulator's escape, must pass as data.
    if (size > 8) {
        s[1] = 0x11;
        s[2] = 0x13;
        s[3] = 0x03;
        s[4] = 0x1d;
        // The same value as the padding expected below, so a receiver that trimmed trailing
        // padding would lose a real byte of the file.
        s[size - 1] = 0x1a;
    }
    return s;
}

TEST_P(RealSender, FileArrivesPaddedToWholeBlocks) {
    // Plain variables, not a structured binding: the sender thread captures them (clang 14 cannot).
    const bool one_k = std::get<0>(GetParam());
    const size_t size = std::get<1>(GetParam());
    stub_reset();
    stub_pause_action = [](unsigned) { usleep(10000); };
    PtyPair pty;
    struct termios t = pty.settings();
    cfmakeraw(&t);  // no echo: what the master reads is what the receiver sends
    pty.set(t);
    line_fake::set_path(pty.path);
    line_fake::use_real(pty.master);

    ScratchDir scratch;
    const std::string sent_path = scratch.file("sx-sent"), received_path = scratch.file("sx-received");
    std::string data = random_file(size);
    std::ofstream(sent_path, std::ios::binary) << data;

    std::atomic<bool> receiver_done{false};
    int sender_status = -1;
    std::thread terminal([&] {
        // Enter until the receiver's first CRC request shows the line is in transfer mode.
        struct pollfd p = {pty.master, POLLIN, 0};
        while (poll(&p, 1, 20) == 0) write(pty.master, "\r", 1);
        int to_sx[2], from_sx[2];
        ASSERT_EQ(pipe(to_sx), 0);
        ASSERT_EQ(pipe(from_sx), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to_sx[0], 0);
        posix_spawn_file_actions_adddup2(&fa, from_sx[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<const char *> argv = {"sx"};
        if (one_k) argv.push_back("-k");
        argv.push_back(sent_path.c_str());
        argv.push_back(nullptr);
        pid_t pid;
        ASSERT_EQ(posix_spawnp(&pid, "sx", &fa, nullptr, const_cast<char **>(argv.data()), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(to_sx[0]);
        close(from_sx[1]);
        struct pollfd fds[2] = {{pty.master, POLLIN, 0}, {from_sx[0], POLLIN, 0}};
        char chunk[4096];
        for (;;) {
            poll(fds, 2, 100);
            if (fds[0].revents & POLLIN) {
                ssize_t n = read(pty.master, chunk, sizeof chunk);
                if (n > 0 && write(to_sx[1], chunk, static_cast<size_t>(n)) != n) break;
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(from_sx[0], chunk, sizeof chunk);
                if (n <= 0) break;
                write(pty.master, chunk, static_cast<size_t>(n));
            }
        }
        close(to_sx[1]);
        close(from_sx[0]);
        waitpid(pid, &sender_status, 0);
        // The switch back: Enter until the receiver has returned.
        while (!receiver_done) {
            write(pty.master, "\n", 1);
            usleep(20000);
        }
    });
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int result = Xmodem1K(received_path.c_str());
    receiver_done = true;
    terminal.join();
    testing::internal::GetCapturedStdout();
    std::string trace = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(WIFEXITED(sender_status) && WEXITSTATUS(sender_status) == 0) << "sx status " << sender_status;
    std::string received = slurp(received_path);
    // sx -k sends 1024-byte blocks and a tail of 896 bytes or less as 128-byte blocks.
    size_t padded = (size + 127) / 128 * 128;
    EXPECT_EQ(received.size(), padded);
    EXPECT_EQ(received.substr(0, size), data);
    EXPECT_EQ(received.substr(size), std::string(padded - size, '\x1a'));
    EXPECT_EQ(result, static_cast<int>(received.size()));
    EXPECT_NE(trace.find("All done\n"), std::string::npos) << trace;
    line_fake::set_path("/nonexistent/serial-line");
}

// The sizes cover less than one block, exactly 1024 bytes, one byte more, and enough blocks for
// the number to wrap in both modes: 307277 bytes are 2401 short blocks, or with -k 300 long ones
// and one short.
INSTANTIATE_TEST_SUITE_P(Sx, RealSender,
                         testing::Combine(testing::Bool(), testing::Values(100, 1024, 1025, 300 * 1024 + 77)),
                         [](const testing::TestParamInfo<std::tuple<bool, size_t>> &info) {
                             return std::string(std::get<0>(info.param) ? "k_" : "plain_") +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
