#include "sssd_conf.h"

#include "text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <set>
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

// The key's last setting in the section, if any.
const Setting* LastOf(const Settings& settings, std::string_view section, std::string_view key)
{
    for (auto at = settings.rbegin(); at != settings.rend(); ++at)
        if (EqualsIgnoringAsciiCase(at->section, section) && EqualsIgnoringAsciiCase(at->key, key))
            return &*at;
    return nullptr;
}

// The value of the key's last setting in the section, if it is not empty.
std::optional<std::string> ValueOf(const Settings& settings, std::string_view section,
                                   std::string_view key)
{
    const Setting* last = LastOf(settings, section, key);
    return last == nullptr || last->value.empty() ? std::nullopt : std::optional<std::string>(last->value);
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

// The names of `[sssd] domains`, in the order written.
std::vector<std::string> ListedDomains(const Settings& settings)
{
    std::vector<std::string> names;
    const std::string domains = ValueOf(settings, "sssd", "domains").value_or("");
    std::string_view list = domains;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view name = TrimmedAsciiSpace(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        if (!name.empty())
            names.emplace_back(name);
    }
    return names;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), LowerAscii);
    return text;
}

// The NAME of each section [domain/NAME], once in either case, as first written. A name with
// a further '/' stands deeper in SSSD's database than the domains.
std::vector<std::string> DomainSections(const Settings& settings)
{
    constexpr std::string_view prefix = "domain/";
    std::vector<std::string> names;
    std::set<std::string> seen;  // in small letters
    for (const Setting& setting : settings) {
        if (setting.section.size() <= prefix.size() ||
            !EqualsIgnoringAsciiCase(std::string_view(setting.section).substr(0, prefix.size()), prefix))
            continue;
        const std::string name = setting.section.substr(prefix.size());
        if (name.find('/') == std::string::npos && seen.insert(Lower(name)).second)
            names.push_back(name);
    }
    return names;
}

// The hash chain of the domain's entry in SSSD's configuration database, an ldb file on tdb:
// tdb's default hash, over ldb's 10,000 chains, of the entry's key, its DN in capitals with
// the final NUL. SSSD lists the domains by walking the chains in ascending order (measured with
// sssd --genconf of SSSD 2.8), so that is the order in which it adds those `enabled` turns on.
// Domain names (letters, digits, '.', '-') need none of the DN's escapes.
std::uint32_t DatabaseChain(std::string_view name)
{
    std::string key = "DN=CN=";
    for (const char c : name)
        key += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    key += ",CN=DOMAIN,CN=CONFIG";
    key += '\0';
    std::uint32_t value = 0x238F13AFu * static_cast<std::uint32_t>(key.size());
    for (std::size_t i = 0; i < key.size(); ++i)
        value += static_cast<std::uint32_t>(static_cast<unsigned char>(key[i])) << (i * 5 % 24);
    return (1103515243u * value + 12345u) % 10000u;
}

// Whether the list names the domain, in either case.
bool Names(const std::vector<std::string>& names, std::string_view name)
{
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& listed) { return EqualsIgnoringAsciiCase(listed, name); });
}

// The setting that put a domain of DomainList in the list: [sssd] domains, or else its
// section's enabled = true.
Setting NamedBy(const Settings& settings, const std::string& name)
{
    const Setting* setting = Names(ListedDomains(settings), name) ? LastOf(settings, "sssd", "domains")
                                                                  : LastOf(settings, "domain/" + name, "enabled");
    return setting != nullptr ? *setting : Setting{};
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
                            std::string(TrimmedAsciiSpace(content.substr(equals + 1))), ""});
    }
    if (inComment)
        return std::nullopt;
    return settings;
}

bool SssdMayRead(const ConfigFileText& file)
{
    // SSSD's check: st_mode & 0477 must be 0400, and root must own it.
    return file.kind == ConfigFileText::Kind::file && file.owner == 0 && file.group == 0 &&
           (file.mode & 0477) == 0400;
}

bool TakesSnippet(const std::string& name, const ConfigFileText& file)
{
    return SnippetName(name) && SssdMayRead(file);
}

std::optional<Settings> Configuration(const ConfigSource& files, const std::string& mainPath,
                                      const std::string& folder, std::vector<PassedOver>* passedOver)
{
    // The file's settings, each naming it; none, told to passedOver, when SSSD refuses it.
    const auto read = [&](const std::string& path, const ConfigFileText& file) -> std::optional<Settings> {
        const bool mayRead = SssdMayRead(file);
        std::optional<Settings> own = mayRead ? SettingsOf(file.bytes) : std::nullopt;
        if (!own) {
            if (passedOver != nullptr)
                passedOver->push_back({path, mayRead ? "sssd-refuses-text" : "sssd-may-not-read"});
            return std::nullopt;
        }
        for (Setting& setting : *own)
            setting.file = path;
        return own;
    };
    const ConfigFileText main = files.Read(mainPath);
    std::size_t bytes = main.bytes.size();
    Settings settings;
    if (main.kind == ConfigFileText::Kind::file) {
        std::optional<Settings> own = read(mainPath, main);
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
        if (snippet.kind != ConfigFileText::Kind::file)
            continue;  // told by the source
        if (SssdMayRead(snippet))
            bytes += snippet.bytes.size();
        if (bytes > configFileMostBytes)
            return std::nullopt;
        if (std::optional<Settings> more = read(folder + "/" + name, snippet))
            settings.insert(settings.end(), more->begin(), more->end());
    }
    return settings;
}

std::optional<std::vector<std::string>> DomainList(const Settings& settings, const char** refused)
{
    const auto refuse = [&](const char* why) {
        if (refused != nullptr)
            *refused = why;
        return std::nullopt;
    };
    std::vector<std::string> domains = ListedDomains(settings);
    const std::vector<std::string> sections = DomainSections(settings);
    std::vector<std::string> added;
    for (const std::string& name : sections) {
        const std::optional<std::string> enabled = ValueOf(settings, "domain/" + name, "enabled");
        if (!enabled)
            continue;
        if (EqualsIgnoringAsciiCase(*enabled, "false")) {
            domains.erase(std::remove_if(domains.begin(), domains.end(),
                                         [&](const std::string& listed) { return EqualsIgnoringAsciiCase(listed, name); }),
                          domains.end());
        } else if (!EqualsIgnoringAsciiCase(*enabled, "true")) {
            return refuse("enabled-value");  // SSSD does not start
        } else if (!Names(domains, name)) {
            added.push_back(name);
        }
    }
    // SSSD refuses a domain it finds twice, in any case; one without a section it passes over.
    std::set<std::string> withSection, listed;
    for (const std::string& name : sections)
        withSection.insert(Lower(name));
    for (const std::string& name : domains)
        if (withSection.count(Lower(name)) != 0 && !listed.insert(Lower(name)).second)
            return refuse("named-twice");
    // Of two entries in one chain, tdb walks the later written first.
    std::reverse(added.begin(), added.end());
    std::stable_sort(added.begin(), added.end(), [](const std::string& a, const std::string& b) {
        return DatabaseChain(a) < DatabaseChain(b);
    });
    domains.insert(domains.end(), added.begin(), added.end());
    return domains;
}

std::optional<std::string> Domain(const Settings& settings, Setting* source, const char** refused)
{
    const std::optional<std::vector<std::string>> domains = DomainList(settings, refused);
    if (!domains)
        return std::nullopt;
    for (const std::string& name : *domains) {
        const std::string section = "domain/" + name;
        if (ValueOf(settings, section, "id_provider").value_or("") == "ad") {
            const std::optional<std::string> adDomain = ValueOf(settings, section, "ad_domain");
            if (source != nullptr)
                *source = adDomain ? *LastOf(settings, section, "ad_domain") : NamedBy(settings, name);
            return adDomain.value_or(name);
        }
    }
    return std::nullopt;
}

}  // namespace sssd_conf
