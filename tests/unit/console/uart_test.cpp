// The console key primitives over a pipe and a pseudo-terminal standing in for descriptor 0.
#include "console/uart.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "boot/sequence.h"
#include "support/descriptors.h"
#include "support/interrupter.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(UartGetC, ReturnsEachByteAsItCame) {
    Pipe p;
    const unsigned char keys[] = {'a', 0xFF, 0x03, 0x1B, '\n'};
    ASSERT_EQ(write(p.fd[1], keys, sizeof keys), ssize_t(sizeof keys));
    Redirect in(p.fd[0], 0);
    for (unsigned char k : keys) EXPECT_EQ(uartGetC(), k);
}

// Input that has ended yields 0 after a short pause, so a dialogue that asks again does not spin.
TEST(UartGetC, EndOfInputPausesAndYieldsZero) {
    Pipe p;
    p.close_write();
    Redirect in(p.fd[0], 0);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; i++) EXPECT_EQ(uartGetC(), 0);
    EXPECT_GE(seconds_since(start), 0.25);
}

// The interrupt key ends a waiting read at once with 0 and the flag raised.
TEST(UartGetC, InterruptYieldsZero) {
    ASSERT_EQ(sig_init(), 0);
    sig_quit_raised = 0;
    Pipe p;
    Redirect in(p.fd[0], 0);
    Interrupter interrupter(pthread_self());
    unsigned char key = uartGetC();
    interrupter.stop();
    EXPECT_EQ(key, 0);
    EXPECT_EQ(sig_quit_raised, 1);
    sig_quit_raised = 0;
}

// On a terminal in its canonical, echoing mode: one key arrives without Enter, is not echoed, and the mode
// is back afterwards.
TEST(UartGetC, SingleKeyFromACanonicalTerminal) {
    Pty pty;
    struct termios before = {};
    if (pty.slave < 0 || tcgetattr(pty.slave, &before) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    before.c_lflag |= ICANON | ECHO;
    tcsetattr(pty.slave, TCSANOW, &before);

    // If the key were held for a whole line, the alarm would end the read and the test would see 0.
    struct sigaction alarm_action = {};
    alarm_action.sa_handler = [](int) {};
    sigaction(SIGALRM, &alarm_action, nullptr);
    Redirect in(pty.slave, 0);
    // The key comes while the read waits, as an operator's does; one typed earlier would have been echoed
    // by the terminal before uartGetC could switch the echo off.
    int master = pty.master;
    std::thread typist([master, &pty] {
        pty.wait_for_key_mode();
        ssize_t n = write(master, "k", 1);
        (void)n;
    });
    alarm(2);
    unsigned char key = uartGetC();
    alarm(0);
    typist.join();
    EXPECT_EQ(key, 'k');

    struct termios after = {};
    tcgetattr(pty.slave, &after);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
    EXPECT_NE(after.c_lflag & ECHO, 0u);

    int flags = fcntl(pty.master, F_GETFL);
    fcntl(pty.master, F_SETFL, flags | O_NONBLOCK);
    char echo[8];
    EXPECT_LE(read(pty.master, echo, sizeof echo), 0) << "the key was echoed";
}

// One byte out, at once: the low 8 bits reach the descriptor without a flush by the caller.
TEST(UartPutC, WritesTheLowByteAtOnce) {
    Pipe p;
    fflush(stdout);
    {
        Redirect out(p.fd[1], 1);
        uartPutC(0x141);
        uartPutC(0xFF);
        int flags = fcntl(p.fd[0], F_GETFL);
        fcntl(p.fd[0], F_SETFL, flags | O_NONBLOCK);
        unsigned char got[4] = {};
        EXPECT_EQ(read(p.fd[0], got, sizeof got), 2);
        EXPECT_EQ(got[0], 0x41);
        EXPECT_EQ(got[1], 0xFF);
    }
}

}  // namespace
