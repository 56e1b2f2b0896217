/*
 * Works out the IPv4 addresses a NetBIOS name query is sent to. WINS servers come from the Samba
 * configuration's global parameters, broadcast addresses from the interface list the caller passes
 * in. AppendOnce keeps each list in the order first met and free of repeats, so that two
 * interfaces on one network add its address once.
 */
#include "nbns_targets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>

namespace nbns {
namespace {

void AppendOnce(std::vector<Ipv4Address>& addresses, const Ipv4Address& address)
{
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
        addresses.push_back(address);
}

}  // namespace

std::vector<Ipv4Address> WinsServersOf(const smb_conf::Parameters& globals)
{
    const std::vector<std::string> values = smb_conf::ValuesOf(globals, "wins server");
    std::vector<Ipv4Address> servers;
    if (values.empty())
        return servers;
    // Of several values only the last counts; earlier ones are not merged in.
    for (const std::string& entry : smb_conf::ListEntries(values.back())) {
        const std::size_t colon = entry.find(':');
        const std::string address = colon == std::string::npos ? entry : entry.substr(colon + 1);
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1 || parsed.s_addr == INADDR_ANY ||
            parsed.s_addr == INADDR_BROADCAST)
            continue;
        Ipv4Address server;
        std::memcpy(server.data(), &parsed, server.size());
        AppendOnce(servers, server);
    }
    return servers;
}

std::vector<Ipv4Address> ConfiguredWinsServers(const ConfigSource& files, const std::string& path)
{
    const std::optional<smb_conf::Parameters> globals = smb_conf::ReadGlobalParameters(files, path);
    return globals ? WinsServersOf(*globals) : std::vector<Ipv4Address>{};
}

std::vector<Ipv4Address> BroadcastAddresses(const std::vector<InterfaceAddress>& addresses)
{
    std::vector<Ipv4Address> broadcasts;
    for (const InterfaceAddress& address : addresses) {
        // Links without IFF_BROADCAST, such as point-to-point ones, are passed over, as is an
        // all-zero address.
        if ((address.flags & IFF_UP) == 0 || (address.flags & IFF_LOOPBACK) != 0 ||
            (address.flags & IFF_BROADCAST) == 0 || !address.broadcast ||
            *address.broadcast == Ipv4Address{})
            continue;
        AppendOnce(broadcasts, *address.broadcast);
    }
    return broadcasts;
}


}  // namespace nbns
