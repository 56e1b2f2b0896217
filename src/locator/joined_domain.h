// The domain this computer is joined to, as the software that joined it recorded it: Samba
// (winbind, `net ads join`) in smb.conf, SSSD (what `realm join` sets up by default) in
// sssd.conf.
#pragma once

#include "smb_conf.h"

#include <optional>
#include <string>
#include <string_view>

constexpr const char* sssdConfigPath = "/etc/sssd/sssd.conf";

// The domain a Samba member belongs to, from smb.conf text read as Samba reads it
// (smb_conf.h): with `security = ads`, the DNS name `realm` gives; with `security = domain`,
// the NetBIOS name `workgroup` gives (Samba's default WORKGROUP when unset). The last global
// setting of each counts; `security = auto`, the default, is ads with `server role = member
// server`. None for any other security, a `security` value Samba refuses (it then loads
// nothing of the file), or an empty name.
std::optional<std::string> SambaJoinedDomain(std::string_view smbConf);

// The DNS name of the first domain of sssd.conf text's `[sssd] domains` list whose section
// [domain/NAME] has `id_provider = ad`: its `ad_domain`, else NAME. The text is read as SSSD
// reads it: sections and keys named in either case, the last setting of a key winning (also
// across sections of one name), an empty value as none, keys before any section in none of
// these; lines starting with '#' or ';' (or "//", or "/*" up to a line ending in "*/") and
// blank lines are comments, other lines are a "[section]" or "key = value", with white space
// around them and around '=' dropped. None when SSSD would refuse the text: a line that is
// neither, a section header with no name, a comment left open.
std::optional<std::string> SssdJoinedDomain(std::string_view sssdConf);

// The Samba membership of the file at smbConfPath, else the SSSD one of sssdConfPath; a file
// that cannot be read (config_file.h) counts as none.
std::optional<std::string> JoinedDomain(const std::string& smbConfPath = smb_conf::path,
                                        const std::string& sssdConfPath = sssdConfigPath);
