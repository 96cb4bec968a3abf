// Keys for the targets that drive an operator dialogue: the input's bytes one by one, then a fixed answer
// (say "q\r", which ends every line question) over and over. A dialogue that asks for more than a few
// fixed answers after the input has ended would never end: that is reported as a hang.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/fuzz_support.h"

struct KeyStream {
    const uint8_t *keys = nullptr;
    size_t left = 0;
    const char *tail = "\r";
    size_t tail_pos = 0;
    size_t tails_fed = 0;

    void start(const uint8_t *data, size_t size, const char *answer) {
        keys = data;
        left = size;
        tail = answer;
        tail_pos = 0;
        tails_fed = 0;
    }

    unsigned char next() {
        if (left > 0) {
            left--;
            return *keys++;
        }
        if (tail_pos == 0 && ++tails_fed > 8) fuzz_fail("the dialogue does not end after the input ended");
        unsigned char key = static_cast<unsigned char>(tail[tail_pos++]);
        if (tail[tail_pos] == 0) tail_pos = 0;
        return key;
    }
};
