/*
 * Reads configuration files and lists folders, giving a whole result or none. A path is opened
 * first and examined through its descriptor, so the type, owner, mode and bytes come from the same
 * file even if the path is replaced meanwhile. ReadConfigFile reduces that result to the bytes
 * alone, while SystemConfigFiles offers it with the default bound to readers that follow paths.
 */
#include "config_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Reads the open file to its end, but never past one byte more than allowed, which tells a
// file too large: whatever its st_size said.
bool ReadWhole(int fd, std::size_t mostBytes, std::string& bytes)
{
    char block[4096];
    while (bytes.size() <= mostBytes) {
        // With mostBytes 10 and 10 bytes read, one more is asked for: end of file means the file
        // fits, a byte makes the size 11 and ends the loop in failure.
        const std::size_t want = std::min(sizeof block, mostBytes + 1 - bytes.size());
        const ssize_t got = read(fd, block, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        bytes.append(block, static_cast<std::size_t>(got));
    }
    return false;
}

}  // namespace

ConfigFileText ReadConfigFileText(const std::string& path, std::size_t mostBytes)
{
    using Kind = ConfigFileText::Kind;
    ConfigFileText text;
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // ENOTDIR means that a parent in the path is not a folder, so nothing can be there; a
        // refused permission, by contrast, is unreadable.
        text.kind = errno == ENOENT || errno == ENOTDIR ? Kind::missing : Kind::unreadable;
        return text;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0)
        text.kind = Kind::unreadable;
    else if (S_ISDIR(status.st_mode))
        text.kind = Kind::folder;
    else if (!S_ISREG(status.st_mode))
        text.kind = Kind::other;
    else if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > mostBytes ||
             !ReadWhole(fd, mostBytes, text.bytes))
        text.kind = Kind::unreadable;
    else {
        text.kind = Kind::file;
        text.owner = status.st_uid;
        text.group = status.st_gid;
        text.mode = status.st_mode & 07777;
    }
    // A failed ReadWhole may have left part of the file here.
    if (text.kind != Kind::file)
        text.bytes.clear();
    close(fd);
    return text;
}

std::optional<std::string> ReadConfigFile(const std::string& path, std::size_t mostBytes)
{
    ConfigFileText text = ReadConfigFileText(path, mostBytes);
    if (text.kind != ConfigFileText::Kind::file)
        return std::nullopt;
    return std::move(text.bytes);
}

ConfigFileText SystemConfigFiles::Read(const std::string& path) const
{
    return ReadConfigFileText(path);
}

std::optional<std::vector<std::string>> SystemConfigFiles::List(const std::string& path) const
{
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::vector<std::string>{};
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> names(std::in_place);
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end,
        // so it must be zero before each call.
        errno = 0;
        const dirent* entry = readdir(folder);
        if (entry == nullptr) {
            if (errno != 0)
                names.reset();
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (names->size() == configFolderMostNames) {
            names.reset();
            break;
        }
        names->emplace_back(entry->d_name);
    }
    closedir(folder);
    return names;
}
