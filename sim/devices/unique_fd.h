// A descriptor that is closed on every path out of its scope.
#pragma once

#include <unistd.h>

// Owns at most one descriptor, -1 meaning none; a move leaves the source at -1, so only one owner
// closes it.
struct UniqueFd {
    int fd = -1;

    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd(other.fd) { other.fd = -1; }
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        // A self-move would otherwise close the descriptor still in use.
        if (this != &other) {
            reset(other.fd);
            other.fd = -1;
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    // Takes ownership of f, which must not be the descriptor already held: that one is closed
    // first.
    void reset(int f = -1) {
        if (fd >= 0) close(fd);
        fd = f;
    }
    bool valid() const { return fd >= 0; }
};
