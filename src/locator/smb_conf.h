// The global parameters of Samba's configuration file, read as Samba reads it, and the domain
// they put this computer in.
#pragma once

#include "config_file.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace smb_conf {

constexpr const char* path = "/etc/samba/smb.conf";

// Samba's own bound: a file this many includes below smb.conf may include no further.
constexpr int mostIncludeDepth = 100;

// Samba's comparison of parameter names, section names and the words of an enumerated
// value: ASCII case and all white space ignored.
bool SameName(std::string_view a, std::string_view b);

// One global parameter as written: its name and its value, without white space around them.
struct Parameter {
    std::string name;
    std::string value;
};
using Parameters = std::vector<Parameter>;

// The global parameters of smb.conf text in the order Samba takes them. Parameters before any
// section and in [global] (or [globals]) are global; a line whose first non-blank byte is ';'
// or '#' is a comment; a line ending in '\' goes on on the next (a comment does not); a line
// that is empty once joined is passed over, and so is one without '='.
// `include = FILE`, in any section, takes FILE's lines in its place, read from files: they
// start in the section of the include line, and the section they end in goes on after it.
// An include of nothing (no such file, or a folder) is passed over, as Samba does; so is one
// whose path is not absolute (Samba takes it from whatever folder it was started in) or
// holds a '%' (Samba's substitutions: user, client, time).
// None when Samba would refuse the text: a section header without ']' or with an empty name,
// a parameter line with an empty name, a value the parameters read here do not take
// (`security`, `server role`, `domain logons`, `domain master`, `config backend`), an include
// deeper than mostIncludeDepth, `include = registry` outside [global], an included file that
// cannot be read or that Samba refuses. None too when what Samba takes cannot be known here:
// `config backend = registry` (the registry's configuration in place of the file's),
// `include = registry` in [global], an included FIFO or device, or more than
// configFileMostBytes of text in all, counting a file again each time it is included.
std::optional<Parameters> GlobalParameters(std::string_view smbConf, const ConfigSource& files);

// Those of the smb.conf at path, read from files; none when it is no file that can be read
// (Samba then does not start) or as GlobalParameters.
std::optional<Parameters> ReadGlobalParameters(const ConfigSource& files,
                                               const std::string& path = smb_conf::path);

// The values of the parameter among globals, in order (Samba keeps the last).
std::vector<std::string> ValuesOf(const Parameters& globals, std::string_view name);

// The entries of a Samba list value (`wins server`, ...): separated by white space, ',' or
// ';'; a '"' is dropped and keeps separators up to the next one inside the entry.
std::vector<std::string> ListEntries(std::string_view value);

// The domain globals put this computer in, by the server role Samba finds in them: the one
// `server role` sets, unless `security` contradicts it (a member wants ads or domain, any
// other role user); else the one `security` implies, with `domain logons` for a classic
// domain controller.
// - a member: with `security = ads` (or unset, with `server role = member server`), the DNS
//   name `realm` gives; with `security = domain`, the NetBIOS name `workgroup` gives
//   (Samba's default WORKGROUP when unset);
// - a classic primary or backup domain controller: the NetBIOS name `workgroup` gives;
// - an Active Directory (or IPA) domain controller: its own domain, the DNS name `realm` gives;
// - a standalone server: none.
// The last setting of each counts; none for an empty name.
std::optional<std::string> Domain(const Parameters& globals);

}  // namespace smb_conf
