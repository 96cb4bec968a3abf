// A console for one test step: descriptor 0 reads the given keys from a pipe (then end of input),
// descriptor 1 writes into a scratch file whose text the test then reads.
#pragma once

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

class Console {
   public:
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    explicit Console(const std::string &keys) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        // The keys are few enough to sit in the pipe whole before anything reads them.
        EXPECT_EQ(write(p[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        close(p[1]);
        saved_in_ = dup(0);
        dup2(p[0], 0);
        close(p[0]);

        fflush(stdout);
        out_ = tmpfile();
        saved_out_ = dup(1);
        dup2(fileno(out_), 1);
    }

    ~Console() {
        restore();
        fclose(out_);
    }

    // Everything written to the console so far.
    std::string echo() {
        restore();
        std::string text;
        rewind(out_);
        char chunk[4096];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, out_)) > 0) text.append(chunk, got);
        return text;
    }

   private:
    void restore() {
        if (saved_out_ < 0) return;
        fflush(stdout);
        dup2(saved_out_, 1);
        close(saved_out_);
        dup2(saved_in_, 0);
        close(saved_in_);
        saved_out_ = saved_in_ = -1;
    }

    int saved_in_ = -1;
    int saved_out_ = -1;
    FILE *out_ = nullptr;
};
