#include "joined_domain.h"

#include "config_file.h"
#include "text/unicode.h"

#include <utility>
#include <vector>

namespace {

std::optional<std::string> LastGlobalValue(std::string_view smbConf, std::string_view name)
{
    std::vector<std::string> values = smb_conf::GlobalValues(smbConf, name);
    if (values.empty())
        return std::nullopt;
    return std::move(values.back());
}

// Whether the line, white space at its end aside, ends in a "*/" whose '/' lies past offset
// least. SSSD's reader wants it past 1 on a line inside a comment and past 2 on the line
// that opens one, so "/*/" opens a comment and "*/" alone does not close it.
bool ClosesComment(std::string_view line, std::size_t least)
{
    if (line.empty())
        return false;
    std::size_t last = line.size() - 1;
    while (last > 0 && IsAsciiSpace(line[last]))
        --last;
    return last > least && line[last] == '/' && line[last - 1] == '*';
}

struct SssdSetting {
    std::string section;
    std::string key;
    std::string value;
};

// Every "key = value" of sssd.conf text in the order written, with its section; none when
// SSSD would refuse the text.
std::optional<std::vector<SssdSetting>> SssdSettings(std::string_view text)
{
    std::vector<SssdSetting> settings;
    std::string section = "default";  // where SSSD's reader puts keys before any section
    bool inComment = false;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        if (inComment) {
            inComment = !ClosesComment(line, 1);
            continue;
        }
        // Only a line's first byte makes it a comment or a section header.
        if (line.empty() || line.front() == '#' || line.front() == ';' ||
            line.substr(0, 2) == "//")
            continue;
        if (line.substr(0, 2) == "/*") {
            inComment = !ClosesComment(line, 2);
            continue;
        }
        if (IsAsciiSpace(line.front())) {
            if (TrimmedAsciiSpace(line).empty())
                continue;  // a blank line
            for (const char c : line) {
                if (!IsAsciiSpace(c))
                    break;
                if (c != ' ' && c != '\t')
                    return std::nullopt;  // only spaces and tabs may indent a line
            }
        } else if (line.front() == '[') {
            const std::string_view header = TrimmedAsciiSpace(line);
            if (header.size() < 2 || header.back() != ']')
                return std::nullopt;
            const std::string_view name = TrimmedAsciiSpace(header.substr(1, header.size() - 2));
            if (name.empty())
                return std::nullopt;
            section = std::string(name);
            continue;
        }
        const std::string_view content = TrimmedAsciiSpace(line);
        const std::size_t equals = content.find('=');
        if (equals == std::string_view::npos || equals == 0)
            return std::nullopt;
        settings.push_back({section, std::string(TrimmedAsciiSpace(content.substr(0, equals))),
                            std::string(TrimmedAsciiSpace(content.substr(equals + 1)))});
    }
    if (inComment)
        return std::nullopt;
    return settings;
}

// The value of the key's last setting in the section, if it is not empty.
std::optional<std::string> SssdValue(const std::vector<SssdSetting>& settings,
                                     std::string_view section, std::string_view key)
{
    for (auto at = settings.rbegin(); at != settings.rend(); ++at)
        if (EqualsIgnoringAsciiCase(at->section, section) && EqualsIgnoringAsciiCase(at->key, key))
            return at->value.empty() ? std::nullopt : std::optional<std::string>(at->value);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> SambaJoinedDomain(std::string_view smbConf)
{
    const std::vector<std::string> settings = smb_conf::GlobalValues(smbConf, "security");
    for (const std::string& value : settings)
        if (!smb_conf::SameName(value, "auto") && !smb_conf::SameName(value, "user") &&
            !smb_conf::SameName(value, "domain") && !smb_conf::SameName(value, "ads"))
            return std::nullopt;  // Samba refuses to load the file
    std::string security = settings.empty() ? "auto" : settings.back();
    if (smb_conf::SameName(security, "auto")) {
        const std::string role = LastGlobalValue(smbConf, "server role").value_or("auto");
        if (smb_conf::SameName(role, "member server") || smb_conf::SameName(role, "member"))
            security = "ads";
    }
    std::optional<std::string> domain;
    if (smb_conf::SameName(security, "ads"))
        domain = LastGlobalValue(smbConf, "realm");
    else if (smb_conf::SameName(security, "domain"))
        domain = LastGlobalValue(smbConf, "workgroup").value_or("WORKGROUP");
    if (domain && domain->empty())
        return std::nullopt;
    return domain;
}

std::optional<std::string> SssdJoinedDomain(std::string_view sssdConf)
{
    const auto settings = SssdSettings(sssdConf);
    if (!settings)
        return std::nullopt;
    const std::optional<std::string> domains = SssdValue(*settings, "sssd", "domains");
    if (!domains)
        return std::nullopt;
    // A list separated by ',', each name without the white space around it; empty names
    // are none.
    std::string_view list = *domains;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view name = TrimmedAsciiSpace(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        if (name.empty())
            continue;
        const std::string section = "domain/" + std::string(name);
        if (SssdValue(*settings, section, "id_provider").value_or("") == "ad")
            return SssdValue(*settings, section, "ad_domain").value_or(std::string(name));
    }
    return std::nullopt;
}

std::optional<std::string> JoinedDomain(const std::string& smbConfPath,
                                        const std::string& sssdConfPath)
{
    if (const std::optional<std::string> smbConf = ReadConfigFile(smbConfPath))
        if (std::optional<std::string> domain = SambaJoinedDomain(*smbConf))
            return domain;
    const std::optional<std::string> sssdConf = ReadConfigFile(sssdConfPath);
    return sssdConf ? SssdJoinedDomain(*sssdConf) : std::nullopt;
}
