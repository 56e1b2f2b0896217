// Configuration files held in memory, for the readers that are led from one file to others.
#pragma once

#include "locator/config_file.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class MemoryConfigFiles final : public ConfigSource {
public:
    // A regular file: by default root's, readable and writable by root alone, as SSSD wants.
    MemoryConfigFiles& File(const std::string& path, std::string text, unsigned mode = 0600,
                            unsigned owner = 0, unsigned group = 0)
    {
        ConfigFileText file;
        file.kind = ConfigFileText::Kind::file;
        file.bytes = std::move(text);
        file.mode = mode;
        file.owner = owner;
        file.group = group;
        entries_[path] = std::move(file);
        return *this;
    }

    // Something other than a file that can be read: a folder, a FIFO, a file unreadable here.
    MemoryConfigFiles& Entry(const std::string& path, ConfigFileText::Kind kind)
    {
        entries_[path].kind = kind;
        return *this;
    }

    // A folder whose listing fails.
    MemoryConfigFiles& Unlistable(const std::string& path)
    {
        unlistable_.insert(path);
        return *this;
    }

    ConfigFileText Read(const std::string& path) const override
    {
        reads.push_back(path);
        const auto at = entries_.find(path);
        return at != entries_.end() ? at->second : ConfigFileText{};
    }

    // The names of the entries just below path, in reverse order, so that a reader that
    // needs an order must make it.
    std::optional<std::vector<std::string>> List(const std::string& path) const override
    {
        if (unlistable_.count(path) != 0)
            return std::nullopt;
        std::vector<std::string> names;
        const std::string prefix = path + "/";
        for (const auto& [entry, text] : entries_)
            if (entry.compare(0, prefix.size(), prefix) == 0 &&
                entry.find('/', prefix.size()) == std::string::npos)
                names.insert(names.begin(), entry.substr(prefix.size()));
        return names;
    }

    mutable std::vector<std::string> reads;  // every path asked, in order

private:
    std::map<std::string, ConfigFileText> entries_;
    std::set<std::string> unlistable_;
};
