// The wait for the USB stick in virtual time: the pauses are the link-time stand-ins, which record each
// call. The stick becoming ready, and the stages on the stick's files, are shown on the simulated board.
#include "usb/usb_boot.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "boot/sequence.h"
#include "platform/board_paths.h"
#include "support/board_stubs.h"
#include "support/capture.h"

namespace {

const std::string MOUNTING =
    "Attempting to mount file system on USB flash drive; this can take up to 10 seconds.\n";

struct UsbMount : testing::Test {
    void SetUp() override { stub_reset(); }
    void TearDown() override {
        stub_reset();
        usb_boot_enabled = 0;
    }
};

TEST_F(UsbMount, DoesNothingWhenUsbBootIsOff) {
    usb_boot_enabled = 0;
    int result = -2;
    EXPECT_EQ(captured_stdout([&] { result = usb_mount(); }), "");
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(stub_calls.empty());
}

// A stick that never comes: the first second, then ten checks a second apart, each dot on the console
// before its pause, and the closing line on the same console line.
TEST_F(UsbMount, NeverReadyTimesOutAfterTenDots) {
    struct stat st;
    if (stat(USB_READY_PATH, &st) == 0) GTEST_SKIP() << USB_READY_PATH << " exists on this machine";
    usb_boot_enabled = 1;
    std::vector<long> shown_at_pause;
    stub_pause_action = [&](unsigned) {
        struct stat out;
        fstat(1, &out);
        shown_at_pause.push_back(long(out.st_size));
    };
    int result = 0;
    std::string shown = captured_stdout([&] { result = usb_mount(); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(shown, MOUNTING + ".........." + "USB mount timed out\n");
    EXPECT_EQ(stub_calls, std::vector<std::string>(11, "pause 1"));
    std::vector<long> expected;
    for (long dots = 0; dots <= 10; dots++) expected.push_back(long(MOUNTING.size()) + dots);
    EXPECT_EQ(shown_at_pause, expected);
}

}  // namespace
