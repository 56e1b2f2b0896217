#include "config_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

std::optional<std::string> ReadConfigFile(const std::string& path, std::size_t mostBytes)
{
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    std::optional<std::string> text;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0 &&
        static_cast<unsigned long long>(status.st_size) <= mostBytes) {
        // The size may change under us: read until the end, but never past one byte more
        // than allowed, which tells a file that grew too large.
        std::string bytes;
        char block[4096];
        bool failed = false;
        while (bytes.size() <= mostBytes) {
            const std::size_t want = std::min(sizeof block, mostBytes + 1 - bytes.size());
            const ssize_t got = read(fd, block, want);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                failed = true;
                break;
            }
            if (got == 0)
                break;
            bytes.append(block, static_cast<std::size_t>(got));
        }
        if (!failed && bytes.size() <= mostBytes)
            text = std::move(bytes);
    }
    close(fd);
    return text;
}
