// A pseudo-terminal pair for the serial tests: the receiver opens the slave by its path (the line), the
// test holds the master (the operator's terminal). Never the host's own serial port.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <unistd.h>

struct PtyPair {
    int master = -1;
    int slave = -1;  // held open so the line's settings persist between the receiver's opens
    std::string path;

    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        path = ptsname(master);
        slave = open(path.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave, 0);
    }
    ~PtyPair() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    struct termios settings() const {
        struct termios t {};
        EXPECT_EQ(tcgetattr(slave, &t), 0);
        return t;
    }
    void set(const struct termios &t) const { EXPECT_EQ(tcsetattr(slave, TCSANOW, &t), 0); }
};
