// Reading a small configuration file of the system whole, for the pure readers of its text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Far more than any resolv.conf, smb.conf or sssd.conf holds; a larger file is not read at all.
constexpr std::size_t configFileMostBytes = 1 << 20;

// The bytes of the regular file at path; none when it is missing, cannot be opened or read,
// is no regular file (a directory, a FIFO, a device) or holds more than mostBytes. Never
// waits for a writer and never reads more than mostBytes + 1 bytes.
std::optional<std::string> ReadConfigFile(const std::string& path,
                                          std::size_t mostBytes = configFileMostBytes);
