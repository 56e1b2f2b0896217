// What the system resolver (glibc's) takes from /etc/resolv.conf and RES_OPTIONS beyond
// what c-ares reads itself: the wait and tries per query, TCP only, and the nameservers it
// would ask. Read here because c-ares 1.18 ignores `timeout:`, `attempts:` and `use-vc`
// and drops a link-local server's scope, and glibc's own reader aborts on some files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr const char* resolverConfigPath = "/etc/resolv.conf";

struct NameServer {
    int family = 0;  // AF_INET or AF_INET6
    std::uint8_t bytes[16] = {};
    std::string scope;        // after '%' on an IPv6 line: an interface name or number
    std::uint16_t port = 53;  // resolv.conf names none; a test may aim elsewhere
};

struct ResolverConfig {
    int timeoutSeconds = 5;  // glibc's defaults
    int attempts = 2;
    bool useVc = false;
    std::vector<NameServer> servers;  // at most three, as glibc uses
};

constexpr std::size_t mostNameServers = 3;

// The configuration resolv.conf text and the RES_OPTIONS value (none when unset) give, read
// as glibc 2.36 reads them: comment lines start with ';' or '#'; a keyword is followed by a
// blank; `options` words match by their start, and the last setting of each wins, RES_OPTIONS
// after the file; `timeout:` is kept to 1..30 s, `attempts:` to 1..5; of the nameserver lines
// only the first three that hold an address count, anything after the address ignored.
// Without any nameserver line, glibc's default: 127.0.0.1. Lines that hold no usable address
// leave no server at all (glibc would ask 127.0.0.1 then too, a server nobody configured).
ResolverConfig ReadResolverConfig(std::string_view text, std::optional<std::string_view> resOptions);

// The address of a nameserver line's value (an IPv4 address as inet_aton reads it, or an
// IPv6 address with an optional %scope); empty when it holds none.
std::optional<NameServer> ParseNameServer(std::string_view value);

// The file at path and the environment's RES_OPTIONS; glibc's defaults for a file that
// cannot be read.
ResolverConfig SystemResolverConfig(const std::string& path = resolverConfigPath);
