// Reading the small configuration files of the system whole, within bounds, for the pure
// readers of their text; and the file source those readers take where one file leads to
// others (smb.conf's includes, SSSD's conf.d).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Far more than any resolv.conf, smb.conf or sssd.conf holds; a larger file is not read at all.
constexpr std::size_t configFileMostBytes = 1 << 20;

// Far more names than a folder of configuration snippets holds; a larger one is not listed.
constexpr std::size_t configFolderMostNames = 1000;

// What a path holds, as a configuration reader gets it.
struct ConfigFileText {
    enum class Kind {
        file,        // a regular file, read whole: bytes, owner, group and mode are its own
        missing,     // nothing by that name
        folder,      // a folder
        other,       // a FIFO, socket or device, never read
        unreadable,  // something that could not be read whole within the bound
    };
    Kind kind = Kind::missing;
    std::string bytes;
    unsigned owner = 0;  // st_uid
    unsigned group = 0;  // st_gid
    unsigned mode = 0;   // st_mode's permission bits (07777)
};

// Where a reader gets the files it is led to. Paths are taken as given.
class ConfigSource {
public:
    virtual ~ConfigSource() = default;
    virtual ConfigFileText Read(const std::string& path) const = 0;
    // The names in the folder at path, "." and ".." left out, in no order; empty when there is
    // no such folder; none when it is there but could not be listed whole.
    virtual std::optional<std::vector<std::string>> List(const std::string& path) const = 0;
};

// The files of this computer, each read within configFileMostBytes.
class SystemConfigFiles final : public ConfigSource {
public:
    ConfigFileText Read(const std::string& path) const override;
    std::optional<std::vector<std::string>> List(const std::string& path) const override;
};

// What the path holds, read whole when it is a regular file of at most mostBytes. Never waits
// for a writer, reads no more than mostBytes + 1 bytes, and takes nothing from st_size but
// whether to start: procfs and sysfs files report 0 or a size of their own.
ConfigFileText ReadConfigFileText(const std::string& path,
                                  std::size_t mostBytes = configFileMostBytes);

// The bytes of the regular file at path; none when it is anything else or cannot be read whole
// within mostBytes (ReadConfigFileText).
std::optional<std::string> ReadConfigFile(const std::string& path,
                                          std::size_t mostBytes = configFileMostBytes);
