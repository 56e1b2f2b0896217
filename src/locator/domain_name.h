// The domain a caller asks for, checked and put in the form the locator sends.
#pragma once

#include "dns_name.h"

#include <optional>
#include <string>
#include <string_view>

// The name without one final dot, when it can be a DNS domain name: labels of 1 to 63
// bytes, at most 253 bytes in all, no control character, no U+FFFD (what an unconvertible
// byte of the command line became) and no backslash, which DNS libraries read as an escape.
// Empty otherwise.
std::optional<std::string> CheckedDomainName(const std::string& name);

// Whether two domain names are the same: ASCII letters compared in either case, one final dot
// of either ignored; every other byte must match.
bool SameDomainName(std::string_view a, std::string_view b);

// The SRV name under which a domain's PDC is published; none when it would not fit in a DNS
// name.
std::optional<DnsName> PdcServiceName(const DnsName& dnsDomain);

// A domain argument as a name: one that CheckedDomainName takes and whose PDC's SRV name
// fits in a DNS name. Absolute when it ends in a dot (RFC 1034 3.1): then it is that name
// alone, never a flat one.
struct DomainArgument {
    DnsName name;
    bool absolute = false;
};
std::optional<DomainArgument> DomainArgumentOf(const std::string& text);
