// A file of the test's own under /tmp, holding the text given, removed at the end.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

class TempFile {
public:
    explicit TempFile(const std::string& text)
    {
        const int descriptor = mkstemp(path_);
        if (descriptor >= 0)
            close(descriptor);
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TempFile() { std::remove(path_); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    std::string Path() const { return path_; }

private:
    char path_[32] = "/tmp/brelvix-test.XXXXXX";
};
