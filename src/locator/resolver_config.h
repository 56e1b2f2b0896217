// What the system resolver (glibc's) takes from /etc/resolv.conf, RES_OPTIONS and
// LOCALDOMAIN: the wait and tries per query, TCP only, rotation, how a name's A and AAAA
// queries go, the nameservers it would ask and the search list; and glibc's rules for using
// them (which datagrams a query sends to which server and when, how long silent servers
// keep it, which interface a %scope names). Read here, by the tool itself, because glibc's
// own reader aborts on some files and keeps what it read to itself.
#pragma once

#include "ip_address.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr const char* resolverConfigPath = "/etc/resolv.conf";

struct NameServer {
    IpAddress address;
    std::string scope;        // after '%' on an IPv6 line: an interface name or number
    std::uint32_t interfaceIndex = 0;  // the one scope names, looked up by the caller (ScopeIndex)
    std::uint16_t port = 53;  // resolv.conf names none; a test may aim elsewhere
};

// The server as the trace shows it: its address as inet_ntop writes it, then any %scope.
std::string NameServerText(const NameServer& server);

// A nameserver line glibc would not use, and why: "no-address" (the value is no address
// glibc reads) or "over-three" (three servers were taken already).
struct PassedOverLine {
    std::string line;
    std::string why;
};

struct ResolverConfig {
    int timeoutSeconds = 5;  // glibc's defaults; 1 to 30
    int attempts = 2;        // 1 to 5
    bool useVc = false;
    bool rotate = false;
    // `single-request`: a name's A and AAAA queries go one after the other, the AAAA only
    // once the A is answered; `single-request-reopen`: so too, the AAAA from a new socket.
    bool singleRequest = false;
    bool singleRequestReopen = false;
    bool noAaaa = false;  // `no-aaaa` (glibc 2.36): no AAAA query is sent at all
    std::vector<NameServer> servers;         // at most three, as glibc uses
    std::vector<std::string> searchDomains;  // as glibc splits them, possibly empty ones
    // Where the search list came from: resolverConfigPath's "search" or "domain" line,
    // the environment's LOCALDOMAIN, or the host name (SearchList).
    const char* searchFile = resolverConfigPath;
    const char* searchParameter = "search";
    std::vector<PassedOverLine> passedOver;  // nameserver lines, in the file's order
};

constexpr std::size_t mostNameServers = 3;

// The configuration resolv.conf text, RES_OPTIONS and LOCALDOMAIN (none when unset) give,
// read as glibc 2.36 reads them: comment lines start with ';' or '#'; a keyword is followed
// by a blank. `options` words match by their start and the last setting of each wins,
// RES_OPTIONS after the file; a number is read as atoi reads it (so 4294967297 is 1), then
// kept to at most 30 for `timeout:` and 5 for `attempts:`. Of the nameserver lines only
// the first three that hold an address count, anything after the address ignored; without
// any nameserver line, glibc's default: 127.0.0.1. Lines that hold no usable address leave
// no server at all (glibc would ask 127.0.0.1 then too, a server nobody configured). The
// later of the `domain` and `search` lines sets the search list, LOCALDOMAIN replaces it;
// glibc 2.36 keeps every entry, of any length (its _res keeps six, but it searches all).
// Two departures, each what glibc's waits come to: a timeout below 1 s is 1 s (send_dg
// waits at least that), and attempts below 1 are one (glibc would send nothing).
// The nameserver lines left unused are kept in passedOver, for the trace.
ResolverConfig ReadResolverConfig(std::string_view text, std::optional<std::string_view> resOptions,
                                  std::optional<std::string_view> localDomain);

// The address of a nameserver line's value (an IPv4 address as inet_aton reads it, or an
// IPv6 address with an optional %scope); empty when it holds none.
std::optional<NameServer> ParseNameServer(std::string_view value);

// The search list glibc uses: the configuration's, or where that is empty, what follows
// the first dot of this computer's host name (none without a dot).
std::vector<std::string> SearchList(const ResolverConfig& config, std::string_view hostName);
// Where SearchList took the list from, when the configuration gave none.
constexpr const char* hostNameSource = "host-name";

// One datagram glibc's res_send sends for a query: to which server (its place in the
// configuration), and how long it then waits for an answer before the next.
struct ResolverTry {
    std::size_t server = 0;
    std::chrono::milliseconds wait{0};
    std::size_t round = 0;  // from 0: the attempt it belongs to
};

// The tries glibc 2.36's res_send makes of one query whose first server is first (0
// without `rotate`): attempts rounds, each asking every server once in turn from first on,
// the same order in every round. Server n waits timeout << n, divided by the number of
// servers when n is above 0, at least 1 s: n is the server's place in the configuration,
// whichever server a round starts with. A server that refuses (ICMP), or answers SERVFAIL,
// REFUSED or NOTIMP, ends its try at once, and is asked again in the next round.
std::vector<ResolverTry> ResolverTries(const ResolverConfig& config, std::size_t first);

// How long glibc's res_send keeps a query when every server is silent: the waits of all
// its tries, the same total whichever server is first.
std::chrono::milliseconds SilentServersWait(const ResolverConfig& config);

// The interface index a server's %scope names, as glibc reads it: for a link-local address,
// an interface name first (interfaceIndex looks it up, 0 for none: if_nametoindex), else
// a decimal number that fits in 32 bits; 0 for no scope, or one that names nothing.
std::uint32_t ScopeIndex(const NameServer& server, unsigned (*interfaceIndex)(const char* name));
