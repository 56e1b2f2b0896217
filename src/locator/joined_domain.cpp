/*
 * Gathers what Samba and SSSD each record as this computer's domain and settles on one.
 * MembershipSources makes an entry for both, named or not; MembershipOf takes the first that named
 * one, so the order of the entries, Samba before SSSD, is the precedence. JoinedDomain runs these
 * two from the files and keeps the name alone, while OwnDomain adds the resolver's search list as
 * a last resort.
 */
#include "joined_domain.h"

#include "domain_name.h"

std::vector<MembershipSource> MembershipSources(const std::optional<smb_conf::Parameters>& samba,
                                                const ConfigSource& files, const std::string& sssdConfPath,
                                                const std::string& sssdSnippets)
{
    std::vector<MembershipSource> sources;
    MembershipSource& smb = sources.emplace_back(MembershipSource{smb_conf::path, std::nullopt, {}, ""});
    if (samba) {
        if (std::optional<std::string> domain = smb_conf::Domain(*samba)) {
            const std::vector<std::string> realms = smb_conf::ValuesOf(*samba, "realm");
            // A domain equal to the last realm value is credited to realm, any other to workgroup.
            const bool byRealm = !realms.empty() && realms.back() == *domain;
            smb.named = Membership{std::move(*domain), smb_conf::path, "global", byRealm ? "realm" : "workgroup"};
        }
    }
    // This may move the vector's elements, so smb must not be used from here on; sssd stays valid
    // as nothing more is added.
    MembershipSource& sssd = sources.emplace_back(MembershipSource{sssd_conf::path, std::nullopt, {}, ""});
    const auto settings = sssd_conf::Configuration(files, sssdConfPath, sssdSnippets, &sssd.passedOver);
    sssd_conf::Setting decided;
    if (std::optional<std::string> domain = settings ? sssd_conf::Domain(*settings, &decided, &sssd.refused) : std::nullopt)
        sssd.named = Membership{std::move(*domain), decided.file, decided.section, decided.key};
    return sources;
}

std::optional<Membership> MembershipOf(const std::vector<MembershipSource>& sources)
{
    for (const MembershipSource& source : sources)
        if (source.named)
            return source.named;
    return std::nullopt;
}

std::optional<std::string> JoinedDomain(const ConfigSource& files, const std::string& smbConfPath,
                                        const std::string& sssdConfPath, const std::string& sssdSnippets)
{
    const auto membership =
        MembershipOf(MembershipSources(smb_conf::ReadGlobalParameters(files, smbConfPath), files, sssdConfPath, sssdSnippets));
    return membership ? std::optional<std::string>(membership->domain) : std::nullopt;
}

std::optional<Membership> OwnDomain(std::optional<Membership> membership, const ResolverConfig& resolver)
{
    if (membership)
        return membership;
    // Only the first entry is tried: when it is unfit, later ones are not looked at.
    if (resolver.searchDomains.empty() || !DomainArgumentOf(resolver.searchDomains.front()))
        return std::nullopt;
    return Membership{resolver.searchDomains.front(), resolver.searchFile, "", resolver.searchParameter, true};
}
