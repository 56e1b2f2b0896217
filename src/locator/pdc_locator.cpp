#include "pdc_locator.h"

#include "cldap.h"
#include "dns_answer.h"
#include "domain_name.h"
#include "netlogon.h"
#include "srv_order.h"
#include "status.h"

#include <arpa/nameser.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <resolv.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto pingWait = std::chrono::milliseconds(400);
constexpr std::uint16_t ldapPort = 389;
constexpr std::uint32_t pingNtVersion = ntver::v5 | ntver::v5ex | ntver::pdc;
constexpr std::size_t largestDatagram = 65536;

std::uint32_t RandomNumber()
{
    std::uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) == sizeof value)
        return value;
    return std::random_device{}();
}

std::uint32_t RandomBelow(std::uint32_t bound)
{
    return bound == 0 ? 0 : RandomNumber() % bound;
}

// The resolver state of one call: /etc/resolv.conf read afresh, released at the end.
struct Resolver {
    struct __res_state state;
    bool ready = false;

    Resolver()
    {
        std::memset(&state, 0, sizeof state);
        ready = res_ninit(&state) == 0;
        // Makes res_send hand back a SERVFAIL or REFUSED answer rather than try the next
        // server and report a timeout, so that a failing server is told from a silent one.
        state.pfcode = RES_PRF_HEAD1;
    }
    ~Resolver()
    {
        if (ready)
            res_nclose(&state);
    }
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;
};

DnsOutcome Query(Resolver& resolver, const std::string& name, int type,
                 std::vector<std::uint8_t>& buffer, std::optional<DnsAnswer>& answer)
{
    std::memset(buffer.data(), 0, NS_HFIXEDSZ);
    const int length = res_nquery(&resolver.state, name.c_str(), ns_c_in, type, buffer.data(),
                                  static_cast<int>(buffer.size()));
    if (length < 0) {
        switch (resolver.state.res_h_errno) {
        case HOST_NOT_FOUND:
            return DnsOutcome::nameError;
        case NO_DATA:
            return DnsOutcome::noRecords;
        default:
            // A response left in the buffer means a server answered with a failure.
            return (buffer[2] & 0x80) ? DnsOutcome::serverFailure : DnsOutcome::noServer;
        }
    }
    answer = ParseDnsAnswer(buffer.data(),
                            std::min(static_cast<std::size_t>(length), buffer.size()));
    return answer ? DnsOutcome::answered : DnsOutcome::serverFailure;
}

struct Ping {
    int socket = -1;
    std::int32_t messageId = 0;
};

// The pings of one call; their sockets stay open until the call ends, so that a late
// answer to an earlier ping still counts.
struct Pings {
    std::vector<Ping> list;
    ~Pings()
    {
        for (const Ping& ping : list)
            if (ping.socket >= 0)
                close(ping.socket);
    }
};

sockaddr_storage SocketAddress(const HostAddress& host, socklen_t& length)
{
    sockaddr_storage storage{};
    if (host.family == AF_INET) {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(ldapPort);
        std::memcpy(&ipv4->sin_addr, host.bytes, 4);
        length = sizeof *ipv4;
    } else {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(ldapPort);
        std::memcpy(&ipv6->sin6_addr, host.bytes, 16);
        length = sizeof *ipv6;
    }
    return storage;
}

// Sends one ping from a socket connected to the address, so that the kernel passes on
// only datagrams from that address and port, and reports at once when nothing listens.
bool SendPing(const HostAddress& host, const std::string& dnsDomain, Ping& ping)
{
    socklen_t addressLength = 0;
    const sockaddr_storage address = SocketAddress(host, addressLength);
    // 1 to 2^31 - 1: LDAP keeps message ID 0 for unsolicited notifications.
    ping.messageId = static_cast<std::int32_t>(RandomNumber() % 0x7FFFFFFF + 1);
    ping.socket = socket(host.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ping.socket < 0)
        return false;
    const std::vector<std::uint8_t> request = BuildLdapPing(ping.messageId, dnsDomain, pingNtVersion);
    if (connect(ping.socket, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0 ||
        send(ping.socket, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        close(ping.socket);
        ping.socket = -1;
        return false;
    }
    return true;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b)
{
    return CanonicalName(a) == CanonicalName(b);
}

// What a lookup accepts: a PDC answer, from the NetBIOS domain asked for if there is one.
bool Accept(const std::uint8_t* datagram, std::size_t size, const Ping& ping,
            const std::string* netbiosDomain, std::string& controllerName)
{
    ber::Bytes value;
    if (ParseLdapPingReply(datagram, size, ping.messageId, value) != PingReply::entry)
        return false;
    const auto response = DecodeNetlogonResponse(value.data, value.size, pingNtVersion);
    if (!response || !IsPdcAnswer(*response))
        return false;
    if (netbiosDomain != nullptr && !EqualsIgnoringCase(response->netbiosDomainName, *netbiosDomain))
        return false;
    controllerName = ControllerName(*response);
    return true;
}

// Reads what has arrived for the open pings until the deadline, or until no ping can be
// answered any more. True when one brought an answer to accept.
bool AwaitAnswer(Pings& pings, Clock::time_point deadline, const std::string* netbiosDomain,
                 std::vector<std::uint8_t>& datagram, std::string& controllerName)
{
    for (;;) {
        std::vector<pollfd> waiting;
        for (const Ping& ping : pings.list)
            if (ping.socket >= 0)
                waiting.push_back({ping.socket, POLLIN, 0});
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (waiting.empty() || left <= 0)
            return false;
        if (poll(waiting.data(), waiting.size(), static_cast<int>(left)) <= 0)
            continue;  // interrupted, or time is up: the loop head decides
        for (Ping& ping : pings.list) {
            // The socket is connected: what it receives came from the address and port pinged.
            while (ping.socket >= 0) {
                const ssize_t got = recv(ping.socket, datagram.data(), datagram.size(), MSG_TRUNC);
                if (got < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                        break;
                    close(ping.socket);  // refused: nothing listens there
                    ping.socket = -1;
                    break;
                }
                if (static_cast<std::size_t>(got) <= datagram.size() &&
                    Accept(datagram.data(), static_cast<std::size_t>(got), ping, netbiosDomain,
                           controllerName))
                    return true;
            }
        }
    }
}

std::vector<HostAddress> AddressesOf(Resolver& resolver, const SrvRecord& target,
                                     const DnsAnswer& answer, std::vector<std::uint8_t>& buffer)
{
    std::vector<HostAddress> addresses;
    for (const HostAddress& address : answer.addresses)
        if (address.owner == target.target)
            addresses.push_back(address);
    if (!addresses.empty())
        return addresses;
    for (int type : {ns_t_a, ns_t_aaaa}) {
        std::optional<DnsAnswer> found;
        if (Query(resolver, target.target, type, buffer, found) == DnsOutcome::answered)
            for (const HostAddress& address : found->addresses)
                if (address.family == (type == ns_t_a ? AF_INET : AF_INET6))
                    addresses.push_back(address);
    }
    return addresses;
}

// The PDC of one DNS domain; with netbiosDomain, only one that names that NetBIOS domain.
NET_API_STATUS LocateInDomain(Resolver& resolver, const std::string& dnsDomain,
                              const std::string* netbiosDomain, std::vector<std::uint8_t>& buffer,
                              std::string& controllerName)
{
    std::optional<DnsAnswer> answer;
    const DnsOutcome outcome = Query(resolver, PdcServiceName(dnsDomain), ns_t_srv, buffer, answer);
    if (outcome != DnsOutcome::answered)
        return StatusOf(outcome);
    const std::vector<SrvRecord>& services = answer->services;
    if (services.empty() || (services.size() == 1 && services[0].target.empty()))
        return status::dnsNoRecords;

    Pings pings;
    for (const SrvRecord& target : OrderSrvRecords(services, RandomBelow)) {
        if (target.target.empty())
            continue;
        for (const HostAddress& address : AddressesOf(resolver, target, *answer, buffer)) {
            Ping ping;
            if (!SendPing(address, dnsDomain, ping))
                continue;
            pings.list.push_back(ping);
            if (AwaitAnswer(pings, Clock::now() + pingWait, netbiosDomain, buffer, controllerName))
                return status::success;
        }
    }
    return status::dcNotFound;
}

}  // namespace

NET_API_STATUS LocatePdc(const std::optional<std::string>& domain, std::string& controllerName)
{
    Resolver resolver;
    if (!resolver.ready)
        return status::timeout;  // no usable resolver configuration: no server to ask
    std::vector<std::uint8_t> buffer(largestDatagram);

    if (!domain) {
        const auto own = CheckedDomainName(resolver.state.defdname);
        if (!own)
            return status::dcNotFound;  // this computer belongs to no domain
        return LocateInDomain(resolver, *own, nullptr, buffer, controllerName);
    }

    const NET_API_STATUS asDnsName = LocateInDomain(resolver, *domain, nullptr, buffer, controllerName);
    if (asDnsName == status::success || domain->find('.') != std::string::npos)
        return asDnsName;
    // A flat NetBIOS domain name: look for its PDC among the resolver's search domains.
    for (const char* searchDomain : resolver.state.dnsrch) {
        if (searchDomain == nullptr)
            break;
        const auto dnsDomain = CheckedDomainName(searchDomain);
        if (dnsDomain &&
            LocateInDomain(resolver, *dnsDomain, &*domain, buffer, controllerName) == status::success)
            return status::success;
    }
    return asDnsName;
}
