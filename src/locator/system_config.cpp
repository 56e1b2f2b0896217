// The one place the locator reads the system: the files, the environment, the interfaces.
#include "attempt_config.h"

#include "config_file.h"
#include "joined_domain.h"
#include "nbns_targets.h"
#include "smb_conf.h"
#include "trace.h"

#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

std::optional<std::string_view> Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
}

std::vector<nbns::Ipv4Address> SystemBroadcastAddresses()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::vector<nbns::InterfaceAddress> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        nbns::InterfaceAddress address;
        address.flags = entry->ifa_flags;
        // ifa_broadaddr shares its place with the point-to-point peer: only IFF_BROADCAST
        // says which it is.
        const sockaddr* broadcast = entry->ifa_broadaddr;
        if ((entry->ifa_flags & IFF_BROADCAST) != 0 && broadcast != nullptr && broadcast->sa_family == AF_INET) {
            nbns::Ipv4Address bytes;
            std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(broadcast)->sin_addr, bytes.size());
            address.broadcast = bytes;
        }
        addresses.push_back(address);
    }
    freeifaddrs(list);
    return nbns::BroadcastAddresses(addresses);
}

// glibc's search list needs the host name where the configuration gives none.
std::string HostName()
{
    char name[256] = "";
    return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

// A name of one label, not ended by a dot, may be a NetBIOS domain's; no name may be a
// membership's flat workgroup.
bool MayBeFlat(const std::optional<std::string>& domain)
{
    return !domain || (domain->find('.') == std::string::npos);
}

// What each membership source named: the file that decided and, for one that named a domain,
// the section, the parameter and its value; nothing else of the file (sssd.conf may hold a
// bind password). Before it, each file SSSD passes over, and after the file, why SSSD would
// not start on its domains.
void TraceSources(Trace* trace, const std::vector<MembershipSource>& sources)
{
    for (const MembershipSource& source : sources) {
        for (const sssd_conf::PassedOver& file : source.passedOver)
            TRACE_EVENT(trace, "config-file").Add("path", file.path).Add("passed-over", file.why);
        if (source.named)
            TRACE_EVENT(trace, "membership-source").Add("file", source.named->file).Add("section", source.named->section)
                .Add("parameter", source.named->parameter).Add("value", source.named->domain);
        else if (*source.refused != '\0')
            TRACE_EVENT(trace, "membership-source").Add("file", source.file).Add("refused", source.refused).Add("value", "");
        else
            TRACE_EVENT(trace, "membership-source").Add("file", source.file).Add("value", "");
    }
}

// Where the domain of "" came from: the file, the section (the resolver's search list has
// none), the parameter and its value.
void TraceMembership(Trace* trace, const Membership& own)
{
    if (own.section.empty())
        TRACE_EVENT(trace, "own-domain").Add("file", own.file).Add("parameter", own.parameter).Add("value", own.domain);
    else
        TRACE_EVENT(trace, "own-domain").Add("file", own.file).Add("section", own.section)
            .Add("parameter", own.parameter).Add("value", own.domain);
}

// The system's files, each one that is passed over told to the trace, with why.
class TracedFiles final : public ConfigSource {
public:
    explicit TracedFiles(Trace* trace) : trace_(trace) {}

    ConfigFileText Read(const std::string& path) const override
    {
        ConfigFileText text = files_.Read(path);
        if (text.kind != ConfigFileText::Kind::file)
            TRACE_EVENT(trace_, "config-file").Add("path", path).Add("passed-over", WhyPassedOver(text.kind));
        return text;
    }
    std::optional<std::vector<std::string>> List(const std::string& path) const override
    {
        std::optional<std::vector<std::string>> names = files_.List(path);
        if (!names)
            TRACE_EVENT(trace_, "config-folder").Add("path", path).Add("passed-over", "unlistable");
        return names;
    }

private:
    static const char* WhyPassedOver(ConfigFileText::Kind kind)
    {
        switch (kind) {
        case ConfigFileText::Kind::missing:
            return "missing";
        case ConfigFileText::Kind::folder:
            return "folder";
        case ConfigFileText::Kind::other:
            return "not-a-regular-file";
        case ConfigFileText::Kind::unreadable:
        case ConfigFileText::Kind::file:
            break;
        }
        return "unreadable-or-over-1MiB";
    }

    SystemConfigFiles files_;
    Trace* trace_;
};

}  // namespace

AttemptConfig SystemAttemptConfig(const std::optional<std::string>& domain, Trace* trace)
{
    AttemptConfig config;
    config.trace = trace;
    const TracedFiles files(trace);
    const ConfigFileText resolvConf = files.Read(resolverConfigPath);
    config.resolver = ReadResolverConfig(resolvConf.kind == ConfigFileText::Kind::file ? resolvConf.bytes : "",
                                         Environment("RES_OPTIONS"), Environment("LOCALDOMAIN"));
    for (NameServer& server : config.resolver.servers)
        server.interfaceIndex = ScopeIndex(server, if_nametoindex);
    if (config.resolver.searchDomains.empty()) {
        config.resolver.searchDomains = SearchList(config.resolver, HostName());
        config.resolver.searchFile = hostNameSource;
        config.resolver.searchParameter = "gethostname";
    }
    const bool readSamba = !domain || MayBeFlat(domain);
    const std::optional<smb_conf::Parameters> samba =
        readSamba ? smb_conf::ReadGlobalParameters(files) : std::nullopt;
    if (!domain) {
        const std::vector<MembershipSource> sources = MembershipSources(samba, files);
        TraceSources(trace, sources);
        if (const std::optional<Membership> own = OwnDomain(MembershipOf(sources), config.resolver)) {
            // A search domain is looked for as that DNS name alone.
            config.joinedDomain = own->dnsNameAlone && own->domain.back() != '.' ? own->domain + "." : own->domain;
            TraceMembership(trace, *own);
        } else {
            const auto& search = config.resolver.searchDomains;
            TraceMembership(trace, Membership{search.empty() ? "" : search.front(), config.resolver.searchFile, "",
                                              config.resolver.searchParameter});
        }
    }
    if (MayBeFlat(domain ? domain : config.joinedDomain)) {
        if (samba)
            config.winsServers = nbns::WinsServersOf(*samba);
        config.broadcastAddresses = SystemBroadcastAddresses();
    }
    return config;
}
