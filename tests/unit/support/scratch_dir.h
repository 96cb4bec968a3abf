// A scratch directory of the test's own under the test temporary directory, removed with all it holds when
// the test ends: runs side by side (two builds, two checkouts) never share a file name.
#pragma once
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

class ScratchDir {
   public:
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    ScratchDir() {
        std::string pattern = testing::TempDir() + "fenix-test-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr)
            ADD_FAILURE() << "cannot make a scratch directory from " << pattern;
        else
            path_ = pattern;
    }

    ~ScratchDir() { remove_tree(); }

    // Empty again, as when it was made.
    void empty() {
        remove_tree();
        if (!path_.empty() && mkdir(path_.c_str(), 0700) != 0) ADD_FAILURE() << "cannot make " << path_ << " again";
    }

    const std::string &path() const { return path_; }
    // A name inside it.
    std::string file(const std::string &name) const { return path_ + "/" + name; }

   private:
    void remove_tree() {
        if (path_.empty()) return;
        nftw(
            path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 8,
            FTW_DEPTH | FTW_PHYS);
    }

    std::string path_;
};
