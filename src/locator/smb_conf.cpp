#include "smb_conf.h"

#include "text/unicode.h"

#include <algorithm>
#include <initializer_list>
#include <map>

namespace smb_conf {
namespace {

std::string WithoutSpace(std::string_view text)
{
    std::string kept;
    for (char c : text)
        if (!IsAsciiSpace(c))
            kept.push_back(c);
    return kept;
}

// Takes the next line off text, without its newline; ended tells whether one followed.
std::string_view NextLine(std::string_view& text, bool& ended)
{
    const std::size_t newline = text.find('\n');
    ended = newline != std::string_view::npos;
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(ended ? newline + 1 : text.size());
    return line;
}

// Where a reading of smb.conf and its includes stands.
struct Reading {
    const ConfigSource& files;
    std::map<std::string, ConfigFileText> read;  // each file asked of the source once
    std::size_t bytesTaken = 0;
    bool global = true;  // parameters before the first section are global ones
    Parameters globals;
};

bool Take(std::string_view text, int depth, Reading& reading);

// Takes in the file an include line at this depth names; false when Samba would refuse the
// configuration or what it takes cannot be known here.
bool Include(const std::string& value, int depth, Reading& reading)
{
    if (depth >= mostIncludeDepth)
        return false;
    if (EqualsIgnoringAsciiCase(value, "registry"))
        return false;  // the registry's globals, or refused outside [global]
    if (value.empty() || value.front() != '/' || value.find('%') != std::string::npos)
        return true;
    auto at = reading.read.find(value);
    if (at == reading.read.end())
        at = reading.read.emplace(value, reading.files.Read(value)).first;
    switch (at->second.kind) {
    case ConfigFileText::Kind::missing:
    case ConfigFileText::Kind::folder:  // Samba opens it and reads nothing
        return true;
    case ConfigFileText::Kind::file:
        return Take(at->second.bytes, depth + 1, reading);
    default:
        return false;
    }
}

// Takes the lines of smb.conf text (or of a file it includes, this many includes below it).
bool Take(std::string_view text, int depth, Reading& reading)
{
    reading.bytesTaken += text.size();
    if (reading.bytesTaken > configFileMostBytes)
        return false;
    while (!text.empty()) {
        bool ended = false;
        std::string line(NextLine(text, ended));
        const std::string_view start = TrimmedAsciiSpace(line);
        if (start.empty() || start.front() == ';' || start.front() == '#')
            continue;  // a comment ends at its own line, backslash or not
        for (;;) {
            while (!line.empty() && IsAsciiSpace(line.back()))
                line.pop_back();
            if (!ended || line.empty() || line.back() != '\\')
                break;
            line.pop_back();
            line += NextLine(text, ended);
        }
        const std::string_view logical = TrimmedAsciiSpace(line);
        if (logical.empty())
            continue;  // a lone '\' joined to an empty line, say
        if (logical.front() == '[') {
            const std::size_t close = logical.find(']');
            if (close == std::string_view::npos || close == 1)
                return false;
            const std::string_view section = logical.substr(1, close - 1);
            reading.global = SameName(section, "global") || SameName(section, "globals");
            continue;
        }
        const std::size_t equals = logical.find('=');
        if (equals == std::string_view::npos)
            continue;  // Samba passes over such a line
        const std::string_view name = TrimmedAsciiSpace(logical.substr(0, equals));
        if (name.empty())
            return false;
        const std::string value(TrimmedAsciiSpace(logical.substr(equals + 1)));
        if (SameName(name, "include")) {
            if (!Include(value, depth, reading))
                return false;
        } else if (reading.global) {
            reading.globals.push_back({std::string(name), value});
        }
    }
    return true;
}

bool OneOf(std::string_view value, std::initializer_list<const char*> words)
{
    return std::any_of(words.begin(), words.end(),
                       [value](const char* word) { return SameName(value, word); });
}

const std::initializer_list<const char*> securities = {"auto", "user", "domain", "ads"};
const std::initializer_list<const char*> serverRoles = {
    "auto", "standalone server", "standalone", "member server", "member",
    "classic primary domain controller", "classic backup domain controller",
    "active directory domain controller", "domain controller", "dc",
    "IPA primary domain controller"};
const std::initializer_list<const char*> yes = {"yes", "true", "on", "1"};
const std::initializer_list<const char*> booleans = {"yes", "true", "on", "1",
                                                     "no", "false", "off", "0"};
const std::initializer_list<const char*> yesNoAuto = {"yes", "true", "1", "no", "false", "0",
                                                      "auto"};
const std::initializer_list<const char*> configBackends = {"file", "registry"};

// Whether Samba takes every value the enumerated parameters read here are given.
bool TakesEveryValue(const Parameters& globals)
{
    const struct {
        const char* name;
        std::initializer_list<const char*> values;
    } enumerated[] = {{"security", securities},     {"server role", serverRoles},
                      {"domain logons", booleans},  {"domain master", yesNoAuto},
                      {"config backend", configBackends}};
    for (const Parameter& parameter : globals)
        for (const auto& known : enumerated)
            if (SameName(parameter.name, known.name) && !OneOf(parameter.value, known.values))
                return false;
    return true;
}

std::optional<std::string> LastValue(const Parameters& globals, std::string_view name)
{
    for (auto at = globals.rbegin(); at != globals.rend(); ++at)
        if (SameName(at->name, name))
            return at->value;
    return std::nullopt;
}

enum class Role { standalone, member, classicDc, directoryDc };

// Samba's lp_find_server_role: the role set, unless `security` contradicts it (a member
// wants ads or domain, every other role user); else the role `security` (and, for a classic
// domain controller, `domain logons`) implies.
Role ServerRole(const Parameters& globals)
{
    const std::string security = LastValue(globals, "security").value_or("auto");
    const std::string role = LastValue(globals, "server role").value_or("auto");
    const bool memberSecurity = OneOf(security, {"domain", "ads"});
    if (!SameName(role, "auto")) {
        const bool memberRole = OneOf(role, {"member server", "member"});
        if (SameName(security, "auto") || (memberRole ? memberSecurity : SameName(security, "user"))) {
            if (memberRole)
                return Role::member;
            if (OneOf(role, {"standalone server", "standalone"}))
                return Role::standalone;
            if (OneOf(role, {"classic primary domain controller", "classic backup domain controller"}))
                return Role::classicDc;
            return Role::directoryDc;  // an Active Directory or IPA domain controller
        }
    }
    if (memberSecurity)
        return Role::member;
    if (OneOf(LastValue(globals, "domain logons").value_or("no"), yes))
        return Role::classicDc;  // primary or backup, as `domain master` says
    return Role::standalone;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b)
{
    return EqualsIgnoringAsciiCase(WithoutSpace(a), WithoutSpace(b));
}

std::optional<Parameters> GlobalParameters(std::string_view smbConf, const ConfigSource& files)
{
    Reading reading{files, {}, 0, true, {}};
    if (!Take(smbConf, 0, reading) || !TakesEveryValue(reading.globals))
        return std::nullopt;
    if (SameName(LastValue(reading.globals, "config backend").value_or("file"), "registry"))
        return std::nullopt;  // Samba drops what it read and takes the registry's instead
    return std::move(reading.globals);
}

std::optional<Parameters> ReadGlobalParameters(const ConfigSource& files, const std::string& path)
{
    const ConfigFileText smbConf = files.Read(path);
    if (smbConf.kind != ConfigFileText::Kind::file)
        return std::nullopt;
    return GlobalParameters(smbConf.bytes, files);
}

std::vector<std::string> ValuesOf(const Parameters& globals, std::string_view name)
{
    std::vector<std::string> values;
    for (const Parameter& parameter : globals)
        if (SameName(parameter.name, name))
            values.push_back(parameter.value);
    return values;
}

std::optional<std::string> Domain(const Parameters& globals)
{
    std::optional<std::string> domain;
    switch (ServerRole(globals)) {
    case Role::standalone:
        return std::nullopt;
    case Role::member:
        // `security` is ads or domain here, or unset with `server role = member server`,
        // which Samba takes for ads.
        if (SameName(LastValue(globals, "security").value_or("ads"), "domain"))
            domain = LastValue(globals, "workgroup").value_or("WORKGROUP");
        else
            domain = LastValue(globals, "realm");
        break;
    case Role::classicDc:
        domain = LastValue(globals, "workgroup").value_or("WORKGROUP");
        break;
    case Role::directoryDc:
        domain = LastValue(globals, "realm");
        break;
    }
    if (domain && domain->empty())
        return std::nullopt;
    return domain;
}

std::vector<std::string> ListEntries(std::string_view value)
{
    std::vector<std::string> entries;
    std::string entry;
    bool quoted = false, inEntry = false;
    for (const char c : value) {
        if (c == '"') {
            quoted = !quoted;
            inEntry = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\n' ||
                               c == '\r')) {
            if (inEntry)
                entries.push_back(entry);
            entry.clear();
            inEntry = false;
        } else {
            entry.push_back(c);
            inEntry = true;
        }
    }
    if (inEntry)
        entries.push_back(entry);
    return entries;
}

}  // namespace smb_conf
