// An open FILE* that is closed on every path out of the scope that holds it.
#pragma once
#include <cstdio>
#include <memory>

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
