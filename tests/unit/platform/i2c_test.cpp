// The EEPROM operations on buses that are not open: they fail as a refused device selection would, and
// nothing is handed to descriptor 0, which is the console.
#include "platform/i2c.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "support/capture.h"

namespace {

// i2c_file as it stands before api_i2c_init (both 0) and after an init whose bus 0 open failed.
const int not_open_states[][2] = {{0, 0}, {-1, 0}};

TEST(VpdOnClosedBus, GettersYieldZeroWithTheSelectionMessage) {
    char expected[96];
    snprintf(expected, sizeof expected, "I2C error when setting bus 1, device 0xa4: %d\n", EBADF);
    for (const auto &state : not_open_states) {
        i2c_file[0] = state[0];
        i2c_file[1] = state[1];
        uint8_t buffer[4] = {7, 7, 7, 7};
        EXPECT_EQ(captured_stdout([] { EXPECT_EQ(api_get_image(), 0); }), expected);
        EXPECT_EQ(captured_stdout([] { EXPECT_EQ(api_get_usbboot(), 0); }), expected);
        EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(api_eeprom_read(buffer, 0, 4), 0); }), expected);
        EXPECT_EQ(buffer[0], 7);
    }
    api_i2c_close();
}

TEST(VpdOnClosedBus, SettersFailWithTheirMessage) {
    char expected[96];
    snprintf(expected, sizeof expected, "I2C error when setting bus 1: %d\n", EBADF);
    for (const auto &state : not_open_states) {
        i2c_file[0] = state[0];
        i2c_file[1] = state[1];
        EXPECT_EQ(captured_stdout([] { EXPECT_LT(api_set_image(2), 0); }), expected);
        EXPECT_EQ(captured_stdout([] { EXPECT_LT(api_set_booted_image(3), 0); }), expected);
    }
    api_i2c_close();
}

TEST(VpdClose, ClosesOpenBusesAndMarksBothNotOpen) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int states[][2] = {{fds[0], fds[1]}, {-1, 0}, {0, 0}};
    for (const auto &state : states) {
        i2c_file[0] = state[0];
        i2c_file[1] = state[1];
        EXPECT_EQ(api_i2c_close(), 0);
        EXPECT_EQ(i2c_file[0], 0);
        EXPECT_EQ(i2c_file[1], 0);
    }
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
}

}  // namespace
