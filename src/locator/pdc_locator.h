// Locates a domain's primary domain controller the way the Windows locator does, afresh on
// every call: the PDC's SRV record through the resolver configuration of this computer, then
// an LDAP ping to each address in turn until one answers as that domain's PDC; for a flat
// name, the NetBIOS name service as well. This file holds that policy; the exchanges are
// dns_channel (DNS), pings (LDAP pings) and name_query (NetBIOS), waited on by event_loop.
#pragma once

#include "attempt_config.h"

#include <optional>
#include <string>

// Why a lookup ended.
enum class LocateOutcome {
    found,
    invalidName,       // the name cannot be looked up exactly as given
    noSuchName,        // DNS: the PDC record's name does not exist
    noPdcRecord,       // DNS: the name holds no PDC SRV record, or only the root target
    dnsServerFailure,  // a DNS server answered, with a failure (SERVFAIL, REFUSED)
    noSrvAnswer,       // no DNS server answered the PDC's SRV query (silent, or nothing listens)
    noAddressAnswer,   // PDC records were found, but no server answered their targets' addresses
    noPdcAnswered,     // PDC records were found, but no address answered as that PDC
    noOwnDomain,       // no domain was given, and this computer belongs to none
    noDescriptors,     // nobody could be asked: no descriptor was left for a socket
};

// The outcome's name in the trace.
const char* LocateOutcomeText(LocateOutcome outcome);

struct LocatedPdc {
    LocateOutcome outcome = LocateOutcome::noPdcAnswered;
    std::string controllerName;  // when found: "\\NAME" in UTF-8
    std::string step;            // when found: the step whose ping took it, "dns:corp.example"
};

// domain: a DNS domain name or a flat NetBIOS domain name, as UTF-8; none for this
// computer's own domain (config.joinedDomain: the one it is joined to, else the resolver's).
// Each DNS lookup of an attempt runs as long as the resolver's schedule lets it (what glibc
// waits), and each address is heard 5 s from when it was learnt; a flat name's NetBIOS step
// then has 2 s of its own.
// The configuration is the system's of this moment (SystemAttemptConfig), or one a test gives.
LocatedPdc LocatePdc(const std::optional<std::string>& domain, const AttemptConfig& config);
