// The line switch: the transfer settings on a real pty, and the Enter waits against a scripted line in
// virtual time (each poll of the wait is one second).
#include "serial/line_mode.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

#include "serial/line_fake.h"
#include "serial/pty_pair.h"
#include "support/board_stubs.h"
#include "support/capture.h"

namespace {

using line_fake::pause;
using line_fake::send;

// Checks init_serial and reset_serial from both sides: what they do to the terminal settings, and
// how they wait for the operator's key. The settings are read through the slave that PtyPair holds
// open, while the keys usually come from the script and never pass through the pty, so the input
// flags set here cannot alter them. Each test loads its script before the switch, and one script
// can serve both calls, since what the first wait leaves unread stays for the second.
const std::string FIRST_REMINDER =
    "\r\n    ... Waiting for the <Enter> key to be hit before the download can start...\r\n";
const std::string SECOND_REMINDER = "\r\n    ... Waiting for the <ENTER> key to be hit...\r\n";
const std::string SWITCH =
    "       Change the baud rate to 115200 bps and hit the <ENTER> key\n"
    "       before initiating the download.\n";
const std::string SWITCH_BACK = "       Change the baud rate back to 9600 bps, hit the <ENTER> key\n";

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

class LineSwitch : public testing::Test {
   protected:
    void SetUp() override {
        stub_reset();
        // Ties the one-second waits to the virtual clock; without it a scripted pause would not
        // come to an end through them.
        stub_pause_action = [](unsigned seconds) { line_fake::advance_seconds(seconds); };
        line_fake::set_path(pty.path);
        // The saved settings are deliberately not a console's 9600 default.
        struct termios t = pty.settings();
        cfsetispeed(&t, B4800);
        cfsetospeed(&t, B4800);
        t.c_iflag = ICRNL | IXON | ISTRIP | INPCK | INLCR | BRKINT;
        t.c_oflag = OPOST | ONLCR;
        t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CREAD | HUPCL;
        t.c_lflag = ICANON | ISIG | ECHO | ECHOE | ECHOK | IEXTEN;
        // An unusual value, so that a switch that rewrote the control characters would show in the
        // comparison of c_cc.
        t.c_cc[VMIN] = 3;
        pty.set(t);
        // Read back instead of copied from t: tcsetattr reports success when it could make any of
        // the changes, so later comparisons need what the pty really took.
        saved = pty.settings();
    }
    void TearDown() override { line_fake::set_path("/nonexistent/serial-line"); }

    size_t pauses() {
        return static_cast<size_t>(std::count(stub_calls.begin(), stub_calls.end(), "pause 1"));
    }

    PtyPair pty;
    struct termios saved;
};

TEST_F(LineSwitch, TransferModeIs115200EightBitsNoParityRawAndTheSavedSettingsComeBack) {
    // The line feed is due only at 100 ms, after the carriage return has ended the first wait at
    // 0, so it is left for reset_serial.
    line_fake::use_script({send("\r"), pause(100), send("\n")});
    int fd = -1;
    std::string out = captured_stdout([&] { fd = init_serial(); });
    ASSERT_GE(fd, 0);
    EXPECT_EQ(out, SWITCH);

    struct termios t = pty.settings();
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    // On Linux the speed is kept inside c_cflag, so its bits must be masked out before the
    // remaining control bits can be compared with the saved ones.
    tcflag_t speed_bits = CBAUD;
#ifdef CIBAUD
    speed_bits |= CIBAUD;  // not on PowerPC, which keeps the input speed apart
#endif
    tcflag_t other_control = ~(CSIZE | PARENB | CSTOPB | speed_bits);
    EXPECT_EQ(t.c_cflag & other_control, saved.c_cflag & other_control);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, saved.c_lflag & ~static_cast<tcflag_t>(ICANON | ISIG | ECHO | ECHOE));
    EXPECT_TRUE(std::equal(std::begin(t.c_cc), std::end(t.c_cc), std::begin(saved.c_cc)));

    out = captured_stdout([&] { reset_serial(fd); });
    EXPECT_EQ(out, SWITCH_BACK);
    close(fd);
    struct termios back = pty.settings();
    EXPECT_EQ(cfgetospeed(&back), static_cast<speed_t>(B4800));
    EXPECT_EQ(back.c_iflag, saved.c_iflag);
    EXPECT_EQ(back.c_oflag, saved.c_oflag);
    EXPECT_EQ(back.c_cflag, saved.c_cflag);
    EXPECT_EQ(back.c_lflag, saved.c_lflag);
}

struct WaitCase {
    const char *name;
    bool first;         // init_serial's wait for 13, else reset_serial's wait for 10
    std::string typed;  // all typed at once, read one per poll
    size_t polls;       // one-second pauses before the awaited byte was read
};

class EnterWait : public LineSwitch, public testing::WithParamInterface<WaitCase> {};

TEST_P(EnterWait, OnlyTheAwaitedByteEndsItAndEveryOtherByteCostsOnePoll) {
    const WaitCase &c = GetParam();
    int fd = -1;
    if (!c.first) {
        // The carriage return is there at time 0, so this first switch passes without a pause and
        // only the second wait is measured.
        line_fake::use_script({send("\r")});
        captured_stdout([&] { fd = init_serial(); });
        stub_reset();
        stub_pause_action = [](unsigned seconds) { line_fake::advance_seconds(seconds); };
    }
    // Starts the clock at 0 again, so now_ms below covers the measured wait alone. For "\nab\r"
    // the bytes \n, a and b cost one pause each: 3 pauses, 3000 ms.
    line_fake::use_script({send(c.typed)});
    if (c.first)
        captured_stdout([&] { fd = init_serial(); });
    else
        captured_stdout([&] { reset_serial(fd); });
    EXPECT_EQ(pauses(), c.polls);
    EXPECT_EQ(line_fake::now_ms(), c.polls * 1000);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, EnterWait,
    testing::Values(WaitCase{"carriage_return_at_once", true, "\r", 0},
                    WaitCase{"line_feed_and_keys_do_not_end_the_first", true, "\nab\r", 3},
                    WaitCase{"interrupt_key_is_an_ordinary_byte", true, std::string("\x03\x1c\r", 3), 2},
                    WaitCase{"line_feed_ends_the_second", false, "\n", 0},
                    WaitCase{"carriage_return_does_not_end_the_second", false, "\rq\n", 2}),
    [](const testing::TestParamInfo<WaitCase> &info) { return info.param.name; });

TEST_F(LineSwitch, TheReminderComesAtEveryEleventhPoll) {
    // The carriage return is due at 34500 and found by the poll at 35000. The second pause runs
    // from 34500, not from that poll, which makes the line feed due at 80000.
    line_fake::use_script({pause(34500), send("\r"), pause(45500), send("\n")});
    int fd = -1;
    std::string out = captured_stdout([&] { fd = init_serial(); });
    EXPECT_EQ(count(out, FIRST_REMINDER), 3u);  // at 11, 22 and 33 seconds
    EXPECT_EQ(line_fake::now_ms(), 35000u);
    out = captured_stdout([&] { reset_serial(fd); });
    EXPECT_EQ(count(out, SECOND_REMINDER), 4u);  // the second wait counts from 0 again: 46 s
    EXPECT_EQ(count(out, FIRST_REMINDER), 0u);
    close(fd);
}

TEST_F(LineSwitch, AHungUpLineEndsTheWait) {
    line_fake::use_real(pty.master);
    stub_pause_action = [](unsigned) { usleep(1000); };
    int fd = -1;
    std::thread hang_up([&] {
        // At 115200 bps the line is switched and init_serial waits for Enter. (The pty's settings are the
        // slave's, also read through the master.) Hanging up before it opened the line would make the open
        // fail instead: the master's close takes the slave's name away.
        struct termios t;
        for (int i = 0; i < 20000 && !(tcgetattr(pty.master, &t) == 0 && cfgetispeed(&t) == B115200); i++)
            usleep(1000);
        close(pty.master);  // hangs the line up for every descriptor of it
        pty.master = -1;
    });
    captured_stdout([&] { fd = init_serial(); });
    hang_up.join();
    EXPECT_GE(fd, 0);
    captured_stdout([&] { reset_serial(fd); });
    close(fd);
}

TEST_F(LineSwitch, SwitchingBackALineThatNeverOpenedReturnsAtOnce) {
    // With no steps nothing could end a wait for Enter, so returning at all shows that descriptor
    // -1 skips it.
    line_fake::use_script({});
    std::string out = captured_stdout([] { reset_serial(-1); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(pauses(), 0u);
}

}  // namespace
