// The interrupt key handler: it only raises the flag, and it does not restart an interrupted read.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <unistd.h>

#include "boot/sequence.h"
#include "support/interrupter.h"

namespace {

TEST(SigInit, InstallsTheHandlerWithoutRestart) {
    ASSERT_EQ(sig_init(), 0);
    struct sigaction now = {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, sig_handler);
    EXPECT_EQ(now.sa_flags & SA_RESTART, 0);

    sig_quit_raised = 0;
    raise(SIGINT);
    EXPECT_EQ(sig_quit_raised, 1);
    sig_quit_raised = 0;
}

// A read waiting for input ends with EINTR when the interrupt key arrives, and the flag is set.
TEST(SigInit, InterruptEndsAWaitingRead) {
    ASSERT_EQ(sig_init(), 0);
    sig_quit_raised = 0;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Interrupter interrupter(pthread_self());
    char c;
    ssize_t got = read(p[0], &c, 1);
    int err = errno;
    interrupter.stop();
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_EQ(sig_quit_raised, 1);
    sig_quit_raised = 0;
    close(p[0]);
    close(p[1]);
}

}  // namespace
