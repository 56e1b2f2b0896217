// The LDAP ping: a connectionless LDAP search of the root DSE for the Netlogon attribute,
// which a domain controller answers with a NETLOGON_SAM_LOGON_RESPONSE_EX.
#pragma once

#include "ber.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The datagram of one ping: (&(DnsDomain=<dnsDomain>)(NtVer=<ntVersion>)), attribute Netlogon.
// Without dnsDomain the filter is (&(NtVer=<ntVersion>)): a DC answers that for its own
// domain, which is how an address found by NetBIOS name is asked.
std::vector<std::uint8_t> BuildLdapPing(std::int32_t messageId,
                                        std::optional<std::string_view> dnsDomain,
                                        std::uint32_t ntVersion);

enum class PingReply {
    malformed,  // not a whole, well-formed answer to this message ID
    noEntry,    // only a SearchResultDone: the server is no DC of that domain
    entry,      // a SearchResultEntry with one Netlogon value
};

// Reads a reply datagram: every LDAPMessage in it must carry messageId and parse
// completely. For PingReply::entry, netlogon is the attribute's value.
PingReply ParseLdapPingReply(const std::uint8_t* datagram, std::size_t size,
                             std::int32_t messageId, ber::Bytes& netlogon);
