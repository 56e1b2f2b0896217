// SSSD's configuration, read as SSSD reads it: sssd.conf and the snippets of its conf.d, and
// the Active Directory domain they name.
#pragma once

#include "config_file.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sssd_conf {

constexpr const char* path = "/etc/sssd/sssd.conf";
constexpr const char* snippetFolder = "/etc/sssd/conf.d";

// One "key = value" line, with the section it stands in and the file it was read from
// (Configuration's; SettingsOf leaves it empty).
struct Setting {
    std::string section;
    std::string key;
    std::string value;
    std::string file;
};
using Settings = std::vector<Setting>;

// The settings of sssd.conf text (or of a snippet) in the order written. Sections and keys are
// named in either case; keys before any section stand in "default"; lines starting with '#'
// or ';' (or "//", or "/*" up to a line ending in "*/") and blank lines are comments; other
// lines are a "[section]" or "key = value", with white space around them and around '='
// dropped. None when SSSD would refuse the text: a line that is neither, a section header
// with no name, a comment left open.
std::optional<Settings> SettingsOf(std::string_view text);

// Whether SSSD takes the file of its conf.d by this name, as read, for a snippet: a name of
// a byte other than '.' (a hidden file) or '\', anything, then ".conf", of a file SSSD may
// read (SssdMayRead).
bool TakesSnippet(const std::string& name, const ConfigFileText& file);

// Whether SSSD reads the file as it is owned and kept: a regular file (or a link to one) owned
// by root (user and group 0), readable by its owner and by nobody else (whatever the owner's
// write and execute bits). SSSD asks this of sssd.conf and of each snippet.
bool SssdMayRead(const ConfigFileText& file);

// A file SSSD passes over, and why: "sssd-may-not-read" (SssdMayRead) or "sssd-refuses-text"
// (SettingsOf gives none).
struct PassedOver {
    std::string path;
    const char* why;
};

// The settings SSSD runs with: those of the main file at mainPath (none when there is no such
// file: SSSD then starts on its snippets alone), then those of each snippet of folder it takes,
// in the byte order of their names (SSSD sorts them by the locale's collation, which is byte
// order in the C locale); a later setting of a key wins over the ones before. A snippet whose
// text SSSD refuses is passed over, as SSSD does. None when SSSD would not start on the main
// file (it is no file it can read or may read, or its text is refused), and when the files
// cannot be read within bounds: the folder not listed whole, a snippet taken that cannot be
// read, more than configFileMostBytes in all. Each setting names its file. passedOver, when
// given, is told each file SSSD would refuse or pass over for its owner, mode or text (a
// snippet not named as one is never opened, and so not told).
std::optional<Settings> Configuration(const ConfigSource& files, const std::string& mainPath = path,
                                      const std::string& folder = snippetFolder,
                                      std::vector<PassedOver>* passedOver = nullptr);

// The domains SSSD runs, in its order: those of `[sssd] domains` (separated by ',', each name
// without the white space around it) less those whose section [domain/NAME] sets `enabled` to
// false, then those whose section sets it to true that the list does not name, in the order
// SSSD's configuration database gives them. Names match in either case; `enabled` is true or
// false in any case, and unset when empty. None when SSSD would not start: a domain's
// `enabled` of another value, a domain with a section named twice (in any case); refused,
// when given, is then told why: "enabled-value" or "named-twice".
std::optional<std::vector<std::string>> DomainList(const Settings& settings, const char** refused = nullptr);

// The DNS name of the first domain of DomainList whose section [domain/NAME] has
// `id_provider = ad`: its `ad_domain`, else NAME. The last setting of a key counts (also
// across sections of one name), an empty value as none. The list is separated by ',', each
// name without the white space around it. source, when given, is told the setting that gave
// the name (`[sssd] domains`, the domain's `enabled` or its `ad_domain`); refused as of
// DomainList.
std::optional<std::string> Domain(const Settings& settings, Setting* source = nullptr, const char** refused = nullptr);

}  // namespace sssd_conf
