// The interrupt key handler: it only raises the flag, and it does not restart an interrupted read. The slot
// choice from the VPD EEPROM, on the in-memory bus.
#include "boot/sequence.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/i2c.h"
#include "support/capture.h"
#include "support/fake_devices.h"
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

// Slot 2 only when the selected-image byte says 2; anything else, an erased EEPROM among it, boots slot 1.
// The byte is written the way the installer records a choice and read back through the bus switch.
TEST(WhichImage, SecondSlotOnlyWhenTheSelectedImageByteIsTwo) {
    fake_devices_reset();
    fake_i2c_present = true;
    ASSERT_EQ(api_i2c_init(), 0);
    const int rows[][2] = {{2, 2}, {1, 1}, {0, 1}, {3, 1}, {0x102, 2}, {0xFF, 1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row[0]);
        std::string out = captured_stdout([&] { EXPECT_EQ(api_set_image(row[0]), 3); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(fake_eeprom[VPD_SELECTED_IMAGE], uint8_t(row[0]));
        EXPECT_EQ(which_image(), row[1]);
    }
    // Without the EEPROM the byte reads as 0: slot 1.
    api_i2c_close();
    fake_devices_reset();
    captured_stdout([] { EXPECT_EQ(which_image(), 1); });
}

}  // namespace
