// The timed yes/no question over a pipe and a pseudo-terminal standing in for descriptor 0. The 5-second
// time-out itself is shown on the simulated board's console, in real time.
#include "usb/reject.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <termios.h>

#include "boot/sequence.h"
#include "support/capture.h"
#include "support/descriptors.h"
#include "support/interrupter.h"

namespace {

const std::string TIMEOUT = "\nTimeout. Assuming \"no\".\n";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Asked {
    int answer;
    std::string shown;
};

Asked ask(const char *prompt) {
    Asked a{-1, ""};
    a.shown = captured_stdout([&] { a.answer = yesno_question(prompt); });
    return a;
}

// Lines typed before the input ended (a pipe whose writer has closed): the first byte of each wait decides;
// only lower-case y and n answer; an ended input with nothing left answers no instead of asking again.
struct Case {
    const char *name;
    std::string typed;
    int answer;
    std::string shown;  // after the prompt
};

const Case CASES[] = {
    {"y", "y\n", 1, "(y/n) "},
    {"n", "n\n", 0, "(y/n) "},
    {"upper_Y_then_its_newline_then_n", "Y\nn\n", 0, "(y/n) (y/n) (y/n) "},
    {"upper_N_then_ended", "N\n", 0, "(y/n) (y/n) (y/n) " + TIMEOUT},
    {"other_keys_then_y", "x\n\ty", 1, "(y/n) (y/n) (y/n) (y/n) "},
    {"yes_word", "yes\n", 1, "(y/n) "},
    {"nothing_then_ended", "", 0, "(y/n) " + TIMEOUT},
};

class QuestionOverEndedInput : public testing::TestWithParam<Case> {};

TEST_P(QuestionOverEndedInput, AnswersAsTheFirstByteOfEachWaitSays) {
    const Case &c = GetParam();
    Pipe p;
    p.put(c.typed);
    p.close_write();
    Redirect in(p.fd[0], 0);
    Asked a = ask("Load it? ");
    EXPECT_EQ(a.answer, c.answer);
    EXPECT_EQ(a.shown, "Load it? " + c.shown);
}

INSTANTIATE_TEST_SUITE_P(Typed, QuestionOverEndedInput, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

// Exactly one byte is taken per wait: the rest of the line stays for the next reader of the console.
TEST(YesnoQuestion, LeavesTheRestOfTheLineUnread) {
    Pipe p;
    p.put("yes please\nnext\n");
    Redirect in(p.fd[0], 0);
    EXPECT_EQ(ask("Q? ").answer, 1);
    EXPECT_EQ(p.rest(), "es please\nnext\n");
}

// The interrupt key during the wait gives no answer: no, at once, and the flag stays for the dialogues.
TEST(YesnoQuestion, InterruptedWaitAnswersNo) {
    ASSERT_EQ(sig_init(), 0);
    sig_quit_raised = 0;
    Pipe p;  // the writer stays open: nothing ends the wait but the key
    Redirect in(p.fd[0], 0);
    auto start = std::chrono::steady_clock::now();
    Interrupter interrupter(pthread_self());
    Asked a = ask("Q? ");
    interrupter.stop();
    EXPECT_EQ(a.answer, 0);
    EXPECT_EQ(a.shown, "Q? (y/n) " + TIMEOUT);
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_EQ(sig_quit_raised, 1);
    sig_quit_raised = 0;
}

// On a terminal in line mode, Ctrl-D ends an empty line: the terminal has not ended, so the question asks
// again; the next line answers.
TEST(YesnoQuestion, CtrlDOnATerminalAsksAgain) {
    Pty pty;
    struct termios mode = {};
    if (pty.slave < 0 || tcgetattr(pty.slave, &mode) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    mode.c_lflag |= ICANON;
    mode.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(pty.slave, TCSANOW, &mode);
    ASSERT_EQ(write(pty.master, "\x04", 1), 1);
    ASSERT_EQ(write(pty.master, "y\n", 2), 2);
    Redirect in(pty.slave, 0);
    Asked a = ask("Q? ");
    EXPECT_EQ(a.answer, 1);
    EXPECT_EQ(a.shown, "Q? (y/n) (y/n) ");
}

// A terminal that has hung up (the far end closed) will never answer: no, once, instead of "(y/n) " without
// end.
TEST(YesnoQuestion, HungUpTerminalAnswersNo) {
    Pty pty;
    if (pty.slave < 0 || !isatty(pty.slave)) GTEST_SKIP() << "no pseudo-terminal here";
    close(pty.master);
    pty.master = -1;
    Redirect in(pty.slave, 0);
    auto start = std::chrono::steady_clock::now();
    Asked a = ask("Q? ");
    EXPECT_EQ(a.answer, 0);
    EXPECT_EQ(a.shown, "Q? (y/n) " + TIMEOUT);
    EXPECT_LT(seconds_since(start), 3.0);
}

}  // namespace
