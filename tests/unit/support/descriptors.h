// Descriptors for console tests: a pipe or a pseudo-terminal put in the place of standard input or output
// for one test.
#pragma once
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <termios.h>
#include <unistd.h>

// Puts a descriptor in the place of standard input (or output) for one test and puts the old one back.
struct Redirect {
    int target, saved;
    Redirect(int fd, int target_fd) : target(target_fd), saved(dup(target_fd)) { dup2(fd, target_fd); }
    ~Redirect() {
        dup2(saved, target);
        close(saved);
    }
};

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void put(const std::string &bytes) {
        EXPECT_EQ(write(fd[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void close_write() {
        close(fd[1]);
        fd[1] = -1;
    }
    // What is still unread, without waiting.
    std::string rest() {
        fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) | O_NONBLOCK);
        std::string text;
        char c;
        while (read(fd[0], &c, 1) == 1) text += c;
        return text;
    }
};

// A pseudo-terminal pair; slave is -1 where the machine offers none.
struct Pty {
    int master = -1, slave = -1;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    // Waits (10 s at most) until the terminal's echo is off: the reader under test has switched to its key
    // mode and waits for a key. A key typed before that would be echoed by the terminal itself.
    void wait_for_key_mode() const {
        struct termios t = {};
        for (int i = 0; i < 10000; i++) {
            if (tcgetattr(slave, &t) == 0 && !(t.c_lflag & ECHO)) return;
            usleep(1000);
        }
        ADD_FAILURE() << "the reader never switched the echo off";
    }
};
