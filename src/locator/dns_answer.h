// What a DNS answer says about a PDC: its SRV records, and any addresses it carries.
// Parsing uses the system resolver's own message parser (libresolv's ns_parse).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct SrvRecord {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;  // lower case, without the final dot; "" for the root
    std::string owner;   // lower case, without the final dot
};

struct HostAddress {
    std::string owner;  // lower case, without the final dot
    int family = 0;     // AF_INET or AF_INET6
    std::uint8_t bytes[16] = {};
};

struct Alias {
    std::string owner;   // lower case, without the final dot
    std::string target;  // the canonical name the owner stands for
};

struct DnsAnswer {
    std::vector<SrvRecord> services;     // SRV records of the answer section
    std::vector<HostAddress> addresses;  // A and AAAA records of the answer and additional
    std::vector<Alias> aliases;          // CNAME records of the answer and additional
};

// Empty when the message is not a well-formed DNS response.
std::optional<DnsAnswer> ParseDnsAnswer(const std::uint8_t* message, std::size_t size);

// The name a chain of the answer's CNAME records leads to from name (at most eight links, as
// resolvers follow them), in the form ParseDnsAnswer gives names.
std::string CanonicalNameOf(const DnsAnswer& answer, const std::string& name);

// The addresses and the SRV records the answer gives for a name: records owned by the name
// itself, or by its canonical name. Records of other names are never taken, whatever
// section they came in.
std::vector<HostAddress> AddressesOf(const DnsAnswer& answer, const std::string& name);
std::vector<SrvRecord> ServicesOf(const DnsAnswer& answer, const std::string& name);

// The name as ParseDnsAnswer gives owners and targets: lower case, no final dot.
std::string CanonicalName(std::string name);
