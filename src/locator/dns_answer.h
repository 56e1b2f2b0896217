// What a DNS message says about a PDC: its header, its question, its SRV records, and any
// addresses and aliases it carries (RFC 1035 4.1, RFC 2782). Names are read as the wire
// holds them, never in presentation form.
#pragma once

#include "dns_name.h"
#include "ip_address.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

namespace dnsType {
constexpr std::uint16_t a = 1, cname = 5, aaaa = 28, srv = 33;
}
constexpr std::uint16_t dnsClassIn = 1;

// The mnemonic of the types asked here ("SRV", "A", "AAAA"), "?" for others.
const char* DnsTypeText(std::uint16_t type);

// The rcodes the tool acts on (RFC 1035 4.1.1).
namespace rcode {
constexpr std::uint8_t noError = 0, formatError = 1, serverFailure = 2, nameError = 3, notImplemented = 4,
                       refused = 5;
}

// An rcode by its RFC 1035 and RFC 2136 name ("SERVFAIL", "REFUSED"), "RCODE-N" for others.
std::string RcodeText(std::uint8_t rcode);

// Whether a response's rcode tells that the server failed the query rather than answering
// it: FORMERR, SERVFAIL, NOTIMP, REFUSED and the rcodes after them.
inline bool IsFailingRcode(std::uint8_t code)
{
    return code != rcode::noError && code != rcode::nameError;
}

struct DnsHeader {
    std::uint16_t id = 0;
    bool response = false;  // QR
    std::uint8_t opcode = 0;
    bool truncated = false;  // TC
    std::uint8_t rcode = 0;
    std::uint16_t questions = 0, answers = 0, authorities = 0, additionals = 0;
};

struct DnsQuestion {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
};

struct SrvRecord {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    DnsName target;  // no labels for the root
    DnsName owner;
};

// An A or AAAA record: its owner and the address it gives.
struct HostAddress {
    DnsName owner;
    IpAddress address;
};

struct Alias {
    DnsName owner;
    DnsName target;  // the canonical name the owner stands for
};

struct DnsAnswer {
    DnsHeader header;
    std::vector<DnsQuestion> questions;
    std::vector<SrvRecord> services;     // SRV records of class IN in the answer section
    std::vector<HostAddress> addresses;  // A and AAAA records of the answer and additional
    std::vector<Alias> aliases;          // CNAME records of the answer and additional
};

// The first 12 bytes of a DNS message; empty when there are fewer.
std::optional<DnsHeader> ReadDnsHeader(const std::uint8_t* message, std::size_t size);

// The first question of a message (its header read first); empty when it has none that can
// be read, whatever follows it.
std::optional<DnsQuestion> ReadDnsQuestion(const std::uint8_t* message, std::size_t size);

// Empty when the message is not a well-formed DNS message: every count's records present,
// every name within the limits of RFC 1035 (labels of at most 63 bytes, names of at most
// 255), compression pointers only to a point before the part of the name that holds them.
// Records of other types and classes are skipped by their length.
std::optional<DnsAnswer> ParseDnsMessage(const std::uint8_t* message, std::size_t size);

// The same, and empty unless the message is a response (QR set).
std::optional<DnsAnswer> ParseDnsAnswer(const std::uint8_t* message, std::size_t size);

// The name a chain of the answer's CNAME records leads to from name (at most eight links, as
// resolvers follow them).
DnsName CanonicalNameOf(const DnsAnswer& answer, const DnsName& name);

// The addresses and the SRV records the answer gives for a name: records owned by the name
// itself, or by its canonical name. Records of other names are never taken, whatever
// section they came in. Identical records count once.
std::vector<HostAddress> AddressesOf(const DnsAnswer& answer, const DnsName& name);
std::vector<SrvRecord> ServicesOf(const DnsAnswer& answer, const DnsName& name);
