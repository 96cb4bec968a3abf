// What an action prints on standard output, for tests of the system's console messages.
#pragma once
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>

inline std::string captured_stdout(const std::function<void()> &action) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
