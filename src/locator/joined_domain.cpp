#include "joined_domain.h"

#include "domain_name.h"

std::optional<Membership> MembershipOf(const std::optional<smb_conf::Parameters>& samba, const ConfigSource& files,
                                       const std::string& sssdConfPath, const std::string& sssdSnippets)
{
    if (samba) {
        if (std::optional<std::string> domain = smb_conf::Domain(*samba)) {
            const std::vector<std::string> realms = smb_conf::ValuesOf(*samba, "realm");
            const bool byRealm = !realms.empty() && realms.back() == *domain;
            return Membership{std::move(*domain), smb_conf::path, byRealm ? "realm" : "workgroup"};
        }
    }
    const auto settings = sssd_conf::Configuration(files, sssdConfPath, sssdSnippets);
    if (std::optional<std::string> domain = settings ? sssd_conf::Domain(*settings) : std::nullopt)
        return Membership{std::move(*domain), sssd_conf::path, "ad_domain|domains|enabled"};
    return std::nullopt;
}

std::optional<std::string> JoinedDomain(const ConfigSource& files, const std::string& smbConfPath,
                                        const std::string& sssdConfPath, const std::string& sssdSnippets)
{
    const auto membership =
        MembershipOf(smb_conf::ReadGlobalParameters(files, smbConfPath), files, sssdConfPath, sssdSnippets);
    return membership ? std::optional<std::string>(membership->domain) : std::nullopt;
}

std::optional<Membership> OwnDomain(std::optional<Membership> membership, const ResolverConfig& resolver)
{
    if (membership)
        return membership;
    if (resolver.searchDomains.empty() || !DomainArgumentOf(resolver.searchDomains.front()))
        return std::nullopt;
    return Membership{resolver.searchDomains.front(), resolver.searchFile, resolver.searchParameter, true};
}
