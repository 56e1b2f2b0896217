#include "sssd_conf.h"

#include "text/unicode.h"

#include <algorithm>
#include <utility>

namespace sssd_conf {
namespace {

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

// The value of the key's last setting in the section, if it is not empty.
std::optional<std::string> ValueOf(const Settings& settings, std::string_view section,
                                   std::string_view key)
{
    for (auto at = settings.rbegin(); at != settings.rend(); ++at)
        if (EqualsIgnoringAsciiCase(at->section, section) && EqualsIgnoringAsciiCase(at->key, key))
            return at->value.empty() ? std::nullopt : std::optional<std::string>(at->value);
    return std::nullopt;
}

bool EndsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Whether SSSD's pattern for snippets, "^[^\.].*\.conf$", matches the name: in a bracket
// expression '\' stands for itself.
bool SnippetName(std::string_view name)
{
    return name.size() > 5 && name.front() != '.' && name.front() != '\\' && EndsWith(name, ".conf");
}

}  // namespace

std::optional<Settings> SettingsOf(std::string_view text)
{
    Settings settings;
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

bool TakesSnippet(const std::string& name, const ConfigFileText& file)
{
    // SSSD's check: st_mode & 0477 must be 0400, and root must own it.
    return SnippetName(name) && file.kind == ConfigFileText::Kind::file && file.owner == 0 &&
           file.group == 0 && (file.mode & 0477) == 0400;
}

std::optional<Settings> Configuration(const ConfigSource& files, const std::string& mainPath,
                                      const std::string& folder)
{
    const ConfigFileText main = files.Read(mainPath);
    std::size_t bytes = main.bytes.size();
    Settings settings;
    if (main.kind == ConfigFileText::Kind::file) {
        std::optional<Settings> own = SettingsOf(main.bytes);
        if (!own)
            return std::nullopt;
        settings = std::move(*own);
    } else if (main.kind != ConfigFileText::Kind::missing) {
        return std::nullopt;
    }

    std::optional<std::vector<std::string>> names = files.List(folder);
    if (!names)
        return std::nullopt;
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
        if (!SnippetName(name))
            continue;  // never opened
        const ConfigFileText snippet = files.Read(folder + "/" + name);
        if (snippet.kind == ConfigFileText::Kind::unreadable)
            return std::nullopt;  // SSSD, as root, may read what cannot be read here
        if (!TakesSnippet(name, snippet))
            continue;
        bytes += snippet.bytes.size();
        if (bytes > configFileMostBytes)
            return std::nullopt;
        if (std::optional<Settings> more = SettingsOf(snippet.bytes))
            settings.insert(settings.end(), more->begin(), more->end());
    }
    return settings;
}

std::optional<std::string> Domain(const Settings& settings, Setting* source)
{
    const std::optional<std::string> domains = ValueOf(settings, "sssd", "domains");
    if (!domains)
        return std::nullopt;
    std::string_view list = *domains;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view name = TrimmedAsciiSpace(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        if (name.empty())
            continue;
        const std::string section = "domain/" + std::string(name);
        if (ValueOf(settings, section, "id_provider").value_or("") == "ad") {
            const std::optional<std::string> adDomain = ValueOf(settings, section, "ad_domain");
            if (source != nullptr)
                *source = adDomain ? Setting{section, "ad_domain", *adDomain} : Setting{"sssd", "domains", *domains};
            return adDomain.value_or(std::string(name));
        }
    }
    return std::nullopt;
}

}  // namespace sssd_conf
