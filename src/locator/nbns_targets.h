// Where a NetBIOS name query goes: the WINS servers the system's Samba configuration names,
// and the broadcast address of each IPv4 network this computer is on.
#pragma once

#include "nbns.h"
#include "smb_conf.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nbns {

// The IPv4 addresses the `wins server` parameter of smb.conf text names, in order, each
// once, as Samba reads the text (smb_conf.h). The value is a list separated by white space,
// ',' or ';', with '"' quoting; an entry may be "tag:address". Host names (which would need
// a lookup), 0.0.0.0 and 255.255.255.255 are skipped.
std::vector<Ipv4Address> WinsServersOf(std::string_view smbConf);

// Those of the file at path; none when it cannot be read (config_file.h).
std::vector<Ipv4Address> ConfiguredWinsServers(const std::string& path = smb_conf::path);

// One IPv4 address of an interface, as getifaddrs lists it.
struct InterfaceAddress {
    unsigned flags = 0;                    // the interface's IFF_ bits
    std::optional<Ipv4Address> broadcast;  // the address's broadcast address, if it has one
};

// The broadcast addresses of the interfaces that are up and not loopback, in order, each
// once.
std::vector<Ipv4Address> BroadcastAddresses(const std::vector<InterfaceAddress>& addresses);

// Those of this computer's interfaces now; none when they cannot be listed.
std::vector<Ipv4Address> SystemBroadcastAddresses();

}  // namespace nbns
