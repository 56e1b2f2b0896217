// A DNS name as the wire carries it (RFC 1035 3.1): a sequence of labels, each 1 to 63
// bytes of any value. Names are compared, built and sent in this form, never escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct DnsName {
    std::vector<std::string> labels;  // without the root's empty label; none for the root
};

constexpr std::size_t mostLabelBytes = 63;
// On the wire, length bytes and the root's zero byte included: a dotted name of 253 bytes.
constexpr std::size_t mostNameBytes = 255;

// The name's labels as text split at every dot; every other byte belongs to its label. For
// text already checked to hold no empty label.
DnsName NameFromDotted(std::string_view dotted);

// The labels joined by dots, byte for byte: what an LDAP ping names as DnsDomain.
std::string DottedName(const DnsName& name);

// The bytes the name takes on the wire, uncompressed.
std::size_t WireLength(const DnsName& name);

// The labels of prefix, then those of name.
DnsName Under(const DnsName& prefix, const DnsName& name);

// Whether two names are the same: label by label, ASCII letters in either case (RFC 4343);
// every other byte must match.
bool SameName(const DnsName& a, const DnsName& b);
