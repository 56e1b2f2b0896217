// The domain this computer is in, as the software that joined it (or made it a domain
// controller) recorded it: Samba (winbind, `net ads join`, a Samba DC) in smb.conf, then SSSD
// (what `realm join` sets up by default) in sssd.conf and its conf.d.
#pragma once

#include "config_file.h"
#include "smb_conf.h"
#include "sssd_conf.h"

#include <optional>
#include <string>

// Samba's domain of the smb.conf at smbConfPath (smb_conf::Domain), else SSSD's of the
// sssd.conf at sssdConfPath and the snippets of sssdSnippets (sssd_conf::Domain), all read
// from files; a source whose files cannot be read, or whose configuration cannot be known
// here, hands over to the next.
std::optional<std::string> JoinedDomain(const ConfigSource& files,
                                        const std::string& smbConfPath = smb_conf::path,
                                        const std::string& sssdConfPath = sssd_conf::path,
                                        const std::string& sssdSnippets = sssd_conf::snippetFolder);
