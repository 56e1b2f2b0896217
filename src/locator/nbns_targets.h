// Where a NetBIOS name query goes: the WINS servers the system's Samba configuration names,
// and the broadcast address of each IPv4 network this computer is on.
#pragma once

#include "nbns.h"
#include "smb_conf.h"

#include <optional>
#include <string>
#include <vector>

namespace nbns {

// The IPv4 addresses the `wins server` parameter among smb.conf's global parameters names
// (smb_conf.h), in order, each once. The value is a list separated by white space, ',' or
// ';', with '"' quoting; an entry may be "tag:address". Host names (which would need a
// lookup), 0.0.0.0 and 255.255.255.255 are skipped.
std::vector<Ipv4Address> WinsServersOf(const smb_conf::Parameters& globals);

// Those of the smb.conf at path and the files it includes, read from files; none when they
// cannot be read or known (smb_conf::ReadGlobalParameters).
std::vector<Ipv4Address> ConfiguredWinsServers(const ConfigSource& files,
                                               const std::string& path = smb_conf::path);

// One IPv4 address of an interface, as getifaddrs lists it.
struct InterfaceAddress {
    unsigned flags = 0;                    // the interface's IFF_ bits
    std::optional<Ipv4Address> broadcast;  // the address's broadcast address, if it has one
};

// The broadcast addresses of the interfaces that are up and not loopback, in order, each
// once.
std::vector<Ipv4Address> BroadcastAddresses(const std::vector<InterfaceAddress>& addresses);


}  // namespace nbns
