// Everything an attempt takes from this computer, read once at its start and passed down:
// the rooms below read no file, no environment variable and no interface list.
#pragma once

#include "nbns.h"
#include "resolver_config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Tally;
class Trace;

struct AttemptConfig {
    ResolverConfig resolver;
    std::optional<std::string> joinedDomain;  // the membership, when no domain is given
    std::vector<nbns::Ipv4Address> winsServers;
    std::vector<nbns::Ipv4Address> broadcastAddresses;  // of this computer's IPv4 networks
    std::uint16_t ldapPort = 389;
    std::uint16_t nameServicePort = nbns::port;
    Trace* trace = nullptr;  // the attempt's events go there when it is on (trace.h)
    Tally* tally = nullptr;  // the run's tally, told what the exchanges meet (tally.h)
};

// What an attempt for domain (none: this computer's own) takes now from the system's files,
// environment and interfaces. The membership is read only when no domain is given, the
// NetBIOS settings only when the name may be a flat one.
// Where no domain is given, the trace tells which file and parameter named the one taken.
AttemptConfig SystemAttemptConfig(const std::optional<std::string>& domain, Trace* trace = nullptr);
