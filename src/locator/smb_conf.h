// The global parameters of Samba's configuration file, read as Samba reads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace smb_conf {

constexpr const char* path = "/etc/samba/smb.conf";

// Samba's comparison of parameter names, section names and the words of an enumerated
// value: ASCII case and all white space ignored.
bool SameName(std::string_view a, std::string_view b);

// The values the global parameter `name` is given in smb.conf text, in the order written
// (Samba keeps the last), each without white space around it. Parameters before any section
// and in [global] (or [globals]) are global; a line whose first non-blank byte is ';' or '#'
// is a comment; a line ending in '\' goes on on the next (a comment does not); a line that
// is empty once joined is passed over, and so is one without '='; `include` is not followed.
// Empty when Samba would refuse the text: a section header without ']' or with an empty
// name, or a parameter line with an empty name.
std::vector<std::string> GlobalValues(std::string_view smbConf, std::string_view name);

}  // namespace smb_conf
