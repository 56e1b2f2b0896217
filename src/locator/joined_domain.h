// The domain this computer is in, as the software that joined it (or made it a domain
// controller) recorded it: Samba (winbind, `net ads join`, a Samba DC) in smb.conf, then SSSD
// (what `realm join` sets up by default) in sssd.conf and its conf.d.
#pragma once

#include "config_file.h"
#include "resolver_config.h"
#include "smb_conf.h"
#include "sssd_conf.h"

#include <optional>
#include <string>
#include <vector>

// Where this computer's domain was found: the file, the section and parameter that decided,
// its value.
struct Membership {
    std::string domain;
    std::string file;
    std::string section;
    std::string parameter;
    bool dnsNameAlone = false;  // looked for as that DNS name only, never as a flat name
};

// A membership source read, and the domain it named, if any; for SSSD's, the files SSSD
// passes over and, when it would not start on its domains, why (sssd_conf::DomainList).
struct MembershipSource {
    const char* file = "";
    std::optional<Membership> named;
    std::vector<sssd_conf::PassedOver> passedOver;
    const char* refused = "";
};

// Every membership source in order, each read: Samba's domain of its global parameters
// (smb_conf::Domain; none when smb.conf could not be read or known), then SSSD's of the
// sssd.conf at sssdConfPath and the snippets of sssdSnippets (sssd_conf::Domain), read from
// files. Both are read whatever the first names, so that the trace can show a stale source
// hiding the right one.
std::vector<MembershipSource> MembershipSources(const std::optional<smb_conf::Parameters>& samba,
                                                const ConfigSource& files,
                                                const std::string& sssdConfPath = sssd_conf::path,
                                                const std::string& sssdSnippets = sssd_conf::snippetFolder);

// The first of the sources that names a domain.
std::optional<Membership> MembershipOf(const std::vector<MembershipSource>& sources);

// The same, with smb.conf read from files at smbConfPath too: the domain alone.
std::optional<std::string> JoinedDomain(const ConfigSource& files,
                                        const std::string& smbConfPath = smb_conf::path,
                                        const std::string& sssdConfPath = sssd_conf::path,
                                        const std::string& sssdSnippets = sssd_conf::snippetFolder);

// The domain "" stands for: the membership, else the first entry of the resolver's search
// list (ResolverConfig::searchDomains, as glibc has it), looked for as that DNS name alone;
// none when that entry is no domain name either.
std::optional<Membership> OwnDomain(std::optional<Membership> membership, const ResolverConfig& resolver);
