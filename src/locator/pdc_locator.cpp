#include "pdc_locator.h"

#include "cldap.h"
#include "dns_answer.h"
#include "domain_name.h"
#include "joined_domain.h"
#include "nbns.h"
#include "nbns_targets.h"
#include "netlogon.h"
#include "srv_order.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <random>
#include <resolv.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto pingWait = std::chrono::milliseconds(400);
// However the network behaves, an attempt ends this long after the PDC's SRV answer.
constexpr auto attemptBound = std::chrono::seconds(5);
constexpr std::uint16_t ldapPort = 389;
constexpr std::uint32_t pingNtVersion = ntver::v5 | ntver::v5ex | ntver::pdc;
constexpr std::size_t largestDatagram = 65536;
// Older pings are closed beyond this many, so that many silent controllers cannot use up
// the descriptors that later pings and the DNS need.
constexpr std::size_t mostOpenPings = 32;
// SRV targets beyond this many are left out: an attempt's 5 s hold a dozen silent ones, and
// hundreds of address lookups at once would only overflow the receive buffer.
constexpr std::size_t mostTargets = 32;
// Datagrams read from one ping socket before the others get their turn.
constexpr int datagramsPerWake = 16;

// The SRV name under which a domain's PDC is published.
std::string PdcServiceName(const std::string& dnsDomain)
{
    return "_ldap._tcp.pdc._msdcs." + dnsDomain;
}

// Message IDs and the SRV order of one attempt, from one read of the system's random source.
struct Random {
    std::uint64_t state = 0;

    Random()
    {
        if (getrandom(&state, sizeof state, 0) != sizeof state)
            state = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    }
    std::uint32_t Next()  // splitmix64
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
    }
    std::uint32_t Below(std::uint32_t bound) { return bound == 0 ? 0 : Next() % bound; }
};

// How one DNS query ended.
enum class DnsOutcome {
    answered,       // records, or at least an answer section, for the name and type asked
    nameError,      // NXDOMAIN
    noRecords,      // the name exists, without records of that type
    serverFailure,  // a server answered with SERVFAIL, REFUSED or the like
    noServer,       // no server answered: silent, unreachable, or cut off by the deadline
    outOfMemory,
};

struct Dns;

struct Lookup {
    Dns* dns = nullptr;
    bool done = false;
    DnsOutcome outcome = DnsOutcome::noServer;
    DnsAnswer answer;
    std::uint64_t readsAtStart = 0;
};

// One c-ares channel: the resolver configuration as it is at the start of the attempt.
struct Dns {
    ares_channel channel = nullptr;
    std::vector<pollfd> sockets;           // what c-ares wants watched
    std::uint64_t datagramsRead = 0;       // by any of the channel's sockets
    bool outOfMemory = false;
    bool streamOpened = false;             // a TCP connection, after a truncated answer
    std::vector<std::string> searchDomains;
    std::deque<Lookup> lookups;            // stable addresses for the callbacks
    // How long glibc's resolver would wait for silent servers: c-ares waits longer (it asks
    // every server listed, not glibc's first three, and does not shorten later rounds).
    Clock::duration queryLimit = std::chrono::seconds(10);

    Dns() = default;
    Dns(const Dns&) = delete;
    Dns& operator=(const Dns&) = delete;
    ~Dns()
    {
        if (channel != nullptr)
            ares_destroy(channel);  // ends what is pending; the lookups are still alive
    }
};

DnsOutcome OutcomeOf(int aresStatus, bool serverSpoke)
{
    switch (aresStatus) {
    case ARES_SUCCESS:
        return DnsOutcome::answered;
    case ARES_ENOTFOUND:
        return DnsOutcome::nameError;
    case ARES_ENODATA:
        return DnsOutcome::noRecords;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EBADRESP:
        return DnsOutcome::serverFailure;
    case ARES_ECONNREFUSED:
        // c-ares reports every server answering SERVFAIL or REFUSED as it reports nothing
        // listening; only the datagrams read tell the two apart.
        return serverSpoke ? DnsOutcome::serverFailure : DnsOutcome::noServer;
    case ARES_ENOMEM:
        return DnsOutcome::outOfMemory;
    default:  // ARES_ETIMEOUT, ARES_ECANCELLED, ARES_EDESTRUCTION
        return DnsOutcome::noServer;
    }
}

void OnAnswer(void* argument, int status, int /*timeouts*/, unsigned char* message, int length)
{
    Lookup& lookup = *static_cast<Lookup*>(argument);
    lookup.done = true;
    lookup.outcome = OutcomeOf(status, lookup.dns->datagramsRead > lookup.readsAtStart);
    if (lookup.outcome != DnsOutcome::answered)
        return;
    try {
        auto parsed = ParseDnsAnswer(message, static_cast<std::size_t>(length));
        if (parsed)
            lookup.answer = std::move(*parsed);
        else
            lookup.outcome = DnsOutcome::serverFailure;
    } catch (const std::bad_alloc&) {  // nothing may be thrown through c-ares
        lookup.outcome = DnsOutcome::outOfMemory;
    }
}

void OnSocketState(void* data, ares_socket_t socket, int readable, int writable)
{
    Dns& dns = *static_cast<Dns*>(data);
    auto& sockets = dns.sockets;
    for (auto it = sockets.begin(); it != sockets.end(); ++it) {
        if (it->fd == socket) {
            sockets.erase(it);
            break;
        }
    }
    if (!readable && !writable)
        return;
    const short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    try {
        sockets.push_back({socket, events, 0});
    } catch (const std::bad_alloc&) {
        dns.outOfMemory = true;
    }
}

// The channel's socket calls, as the system's own, but counting what the servers send.
// c-ares leaves the configuration of sockets it did not open itself to their opener.
ares_socket_t OpenSocket(int family, int type, int protocol, void* data)
{
    const int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd >= 0 && type == SOCK_STREAM) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        static_cast<Dns*>(data)->streamOpened = true;
    }
    return fd;
}
int CloseSocket(ares_socket_t socket, void*)
{
    return close(socket);
}
int ConnectSocket(ares_socket_t socket, const sockaddr* address, ares_socklen_t length, void*)
{
    return connect(socket, address, length);
}
ares_ssize_t ReceiveFrom(ares_socket_t socket, void* buffer, std::size_t size, int flags,
                         sockaddr* from, ares_socklen_t* fromLength, void* data)
{
    const ssize_t got = recvfrom(socket, buffer, size, flags, from, fromLength);
    if (got > 0)
        ++static_cast<Dns*>(data)->datagramsRead;
    return got;
}
ares_ssize_t SendVector(ares_socket_t socket, const iovec* parts, int count, void*)
{
    return writev(socket, parts, count);
}
const ares_socket_functions countingSockets = {OpenSocket, CloseSocket, ConnectSocket,
                                               ReceiveFrom, SendVector};

// What glibc's res_send waits, in all, when every one of its servers is silent: round r
// waits timeout << r for each server, divided among the servers after the first round.
int GlibcQueryTime(int timeoutSeconds, int tries, int servers)
{
    int total = 0;
    for (int round = 0; round < tries && round < 16; ++round) {
        int wait = timeoutSeconds << round;
        if (round > 0)
            wait /= servers;
        total += servers * std::max(wait, 1);
    }
    return total;
}

// Opens the channel on the resolver configuration of this moment. c-ares reads every
// nameserver, the whole search list and `rotate`, but not glibc's `timeout:` and
// `attempts:`: those come from glibc's own reading (which also honours RES_OPTIONS).
bool OpenChannel(Dns& dns)
{
    static const int libraryReady = ares_library_init(ARES_LIB_INIT_ALL);
    if (libraryReady != ARES_SUCCESS)
        return false;
    int timeoutSeconds = 5, tries = 2, glibcServers = 1;  // glibc's defaults
    struct __res_state system;
    std::memset(&system, 0, sizeof system);
    if (res_ninit(&system) == 0) {
        timeoutSeconds = std::max(system.retrans, 1);
        tries = std::max(system.retry, 1);
        glibcServers = std::max(system.nscount, 1);
        res_nclose(&system);
    }
    const int timeoutMs = timeoutSeconds * 1000;
    dns.queryLimit = std::chrono::seconds(GlibcQueryTime(timeoutSeconds, tries, glibcServers));
    ares_options options{};
    // One socket per server for the whole attempt: the address lookups follow the SRV answer.
    options.flags = ARES_FLAG_STAYOPEN;
    options.timeout = timeoutMs;
    options.tries = tries;
    options.sock_state_cb = OnSocketState;
    options.sock_state_cb_data = &dns;
    const int optionMask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB;
    if (ares_init_options(&dns.channel, &options, optionMask) != ARES_SUCCESS) {
        dns.channel = nullptr;
        return false;
    }
    ares_set_socket_functions(dns.channel, &countingSockets, &dns);

    ares_options saved{};
    int savedMask = 0;
    if (ares_save_options(dns.channel, &saved, &savedMask) == ARES_SUCCESS) {
        for (int i = 0; i < saved.ndomains; ++i)
            dns.searchDomains.emplace_back(saved.domains[i]);
        ares_destroy_options(&saved);
    }
    return true;
}

// A fresh copy of the channel, when the SRV answer came over TCP: c-ares 1.18 takes a server
// closing that connection as the server failing, and would end the address lookups then
// in flight over UDP with it.
void LeaveStreams(Dns& dns)
{
    ares_channel fresh = nullptr;
    if (!dns.streamOpened || ares_dup(&fresh, dns.channel) != ARES_SUCCESS)
        return;
    ares_destroy(dns.channel);  // nothing is pending on it
    dns.channel = fresh;
    dns.streamOpened = false;
}

Lookup& StartQuery(Dns& dns, const std::string& name, int type)
{
    Lookup& lookup = dns.lookups.emplace_back();
    lookup.dns = &dns;
    lookup.readsAtStart = dns.datagramsRead;
    ares_query(dns.channel, name.c_str(), ns_c_in, type, OnAnswer, &lookup);
    return lookup;
}

struct Ping {
    int socket = -1;
    std::int32_t messageId = 0;
    Clock::time_point turnEnds;  // when the next address may be pinged
};

// The pings of one domain; their sockets stay open for late answers until the domain is
// done with, or until mostOpenPings newer ones are open.
struct Pings {
    std::vector<Ping> list;
    std::size_t open = 0;

    Pings() = default;
    Pings(const Pings&) = delete;
    Pings& operator=(const Pings&) = delete;
    ~Pings()
    {
        for (Ping& ping : list)
            Close(ping);
    }
    void Close(Ping& ping)
    {
        if (ping.socket < 0)
            return;
        close(ping.socket);
        ping.socket = -1;
        --open;
    }
    // A whole answer, or a refusal, came: the ping is done with, and the next may go.
    void End(Ping& ping)
    {
        Close(ping);
        ping.turnEnds = Clock::now();
    }
    bool CloseOldest()
    {
        for (Ping& ping : list) {
            if (ping.socket >= 0) {
                Close(ping);
                return true;
            }
        }
        return false;
    }
};

struct Attempt {
    Dns dns;
    Random random;
    std::vector<std::uint8_t> datagram = std::vector<std::uint8_t>(largestDatagram);
    std::optional<Clock::time_point> deadline;  // set when the first SRV answer arrives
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

int PingSocket(int family, Pings& pings)
{
    if (pings.open >= mostOpenPings)
        pings.CloseOldest();
    for (;;) {
        const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !pings.CloseOldest())
            return fd;
    }
}

// Sends one ping from a socket connected to the address, so that the kernel passes on
// only datagrams from that address and port, and reports at once when nothing listens.
// The ping's turn ends at once when it cannot be sent.
void SendPing(Attempt& attempt, Pings& pings, const HostAddress& host,
              std::optional<std::string_view> dnsDomain)
{
    Ping ping;
    // 1 to 2^31 - 1: LDAP keeps message ID 0 for unsolicited notifications.
    ping.messageId = static_cast<std::int32_t>(attempt.random.Next() % 0x7FFFFFFF + 1);
    ping.turnEnds = Clock::now();
    ping.socket = PingSocket(host.family, pings);
    if (ping.socket >= 0)
        ++pings.open;
    pings.list.push_back(ping);
    Ping& sent = pings.list.back();
    if (sent.socket < 0)
        return;
    socklen_t addressLength = 0;
    const sockaddr_storage address = SocketAddress(host, addressLength);
    const std::vector<std::uint8_t> request = BuildLdapPing(sent.messageId, dnsDomain, pingNtVersion);
    if (connect(sent.socket, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0 ||
        send(sent.socket, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        pings.Close(sent);
        return;
    }
    sent.turnEnds = Clock::now() + pingWait;
}

enum class Verdict {
    ignored,   // not a whole answer to this ping: wait on
    refused,   // a whole answer to this ping, but not the PDC asked for
    accepted,
};

Verdict Judge(const std::uint8_t* datagram, std::size_t size, const Ping& ping,
              const PdcQuestion& question, std::string& controllerName)
{
    ber::Bytes value;
    switch (ParseLdapPingReply(datagram, size, ping.messageId, value)) {
    case PingReply::malformed:
        return Verdict::ignored;
    case PingReply::noEntry:
        return Verdict::refused;  // no DC of that domain
    case PingReply::entry:
        break;
    }
    const auto response = DecodeNetlogonResponse(value.data, value.size, pingNtVersion);
    if (!response)
        return Verdict::ignored;
    if (!AnswersQuestion(*response, question))
        return Verdict::refused;
    controllerName = ControllerName(*response);
    return Verdict::accepted;
}

// Reads what one ping's socket holds, looking at the clock between datagrams. True when a
// reply was accepted.
bool ReadReplies(Attempt& attempt, Pings& pings, Ping& ping, const PdcQuestion& question,
                 std::string& controllerName)
{
    for (int count = 0; count < datagramsPerWake && ping.socket >= 0; ++count) {
        if (attempt.deadline && Clock::now() >= *attempt.deadline)
            return false;
        // The socket is connected: what it receives came from the address and port pinged.
        const ssize_t got = recv(ping.socket, attempt.datagram.data(), attempt.datagram.size(), MSG_TRUNC);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return false;
            pings.End(ping);  // refused: nothing listens there
            return false;
        }
        if (static_cast<std::size_t>(got) > attempt.datagram.size())
            continue;  // cut short by the buffer: not a whole reply
        switch (Judge(attempt.datagram.data(), static_cast<std::size_t>(got), ping, question,
                      controllerName)) {
        case Verdict::ignored:
            break;
        case Verdict::refused:
            pings.End(ping);
            return false;
        case Verdict::accepted:
            return true;
        }
    }
    return false;
}

// A NetBIOS name query for a flat domain's <1B> name, and the addresses its answers gave.
struct NameQuery {
    nbns::Name name{};
    std::uint16_t transactionId = 0;
    std::vector<int> winsSockets;  // each connected to its server's port 137
    int broadcastSocket = -1;      // answers to broadcasts come from whoever holds the name
    std::vector<sockaddr_in> broadcastAddresses;
    std::vector<HostAddress> found;
    bool answered = false;

    NameQuery() = default;
    NameQuery(const NameQuery&) = delete;
    NameQuery& operator=(const NameQuery&) = delete;
    ~NameQuery()
    {
        for (int socket : winsSockets)
            if (socket >= 0)
                close(socket);
        if (broadcastSocket >= 0)
            close(broadcastSocket);
    }
};

void TakeNameAnswer(Attempt& attempt, NameQuery& query, std::size_t size)
{
    for (const nbns::Ipv4Address& address :
         nbns::ParseNameQueryResponse(attempt.datagram.data(), size, query.transactionId, query.name)) {
        query.answered = true;
        const bool unusable = address == nbns::Ipv4Address{0, 0, 0, 0} ||
                              address == nbns::Ipv4Address{255, 255, 255, 255};
        bool known = false;
        for (const HostAddress& host : query.found)
            known = known || std::equal(address.begin(), address.end(), host.bytes);
        if (unusable || known)
            continue;
        HostAddress host;
        host.family = AF_INET;
        std::copy(address.begin(), address.end(), host.bytes);
        query.found.push_back(host);
    }
}

// Reads the answers one name query socket holds, looking at the clock between datagrams.
void ReadNameAnswers(Attempt& attempt, NameQuery& query, int& socket)
{
    for (int count = 0; count < datagramsPerWake && socket >= 0; ++count) {
        if (attempt.deadline && Clock::now() >= *attempt.deadline)
            return;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(socket, attempt.datagram.data(), attempt.datagram.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            if (socket != query.broadcastSocket) {  // refused: no name server there
                close(socket);
                socket = -1;
            }
            return;
        }
        if (static_cast<std::size_t>(got) > attempt.datagram.size() || from.sin_family != AF_INET ||
            ntohs(from.sin_port) != nbns::port)
            continue;  // cut short, or not from a name service
        TakeNameAnswer(attempt, query, static_cast<std::size_t>(got));
    }
}

// Waits until `until` (never past the deadline) for the DNS sockets, the open pings and the
// name query's sockets, and handles what they bring; c-ares also handles its own time-outs
// here. True when a ping's reply was accepted.
bool Wait(Attempt& attempt, Pings& pings, const PdcQuestion& question, Clock::time_point until,
          std::string& controllerName, NameQuery* names = nullptr)
{
    Dns& dns = attempt.dns;
    if (attempt.deadline && *attempt.deadline < until)
        until = *attempt.deadline;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    timeval dnsLimit{};
    if (const timeval* next = ares_timeout(dns.channel, nullptr, &dnsLimit)) {
        const auto dnsLeft = std::chrono::milliseconds(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
        left = std::min(left, dnsLeft);
    }
    std::vector<pollfd> waiting = dns.sockets;
    const std::size_t dnsCount = waiting.size();
    for (const Ping& ping : pings.list)
        if (ping.socket >= 0)
            waiting.push_back({ping.socket, POLLIN, 0});
    const std::size_t pingEnd = waiting.size();
    if (names != nullptr) {
        for (int socket : names->winsSockets)
            if (socket >= 0)
                waiting.push_back({socket, POLLIN, 0});
        if (names->broadcastSocket >= 0)
            waiting.push_back({names->broadcastSocket, POLLIN, 0});
    }
    const int ready = poll(waiting.data(), waiting.size(),
                           static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno != EINTR)
        return false;

    bool dnsServed = false;
    for (std::size_t i = 0; i < dnsCount; ++i) {
        const short events = ready > 0 ? waiting[i].revents : 0;
        if (events == 0)
            continue;
        const bool readable = events & (POLLIN | POLLERR | POLLHUP);
        ares_process_fd(dns.channel, readable ? waiting[i].fd : ARES_SOCKET_BAD,
                        (events & POLLOUT) ? waiting[i].fd : ARES_SOCKET_BAD);
        dnsServed = true;
    }
    if (!dnsServed)
        ares_process_fd(dns.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
    if (dns.outOfMemory)
        throw std::bad_alloc();

    for (std::size_t i = dnsCount; ready > 0 && i < pingEnd; ++i) {
        if (waiting[i].revents == 0)
            continue;
        for (Ping& ping : pings.list)
            if (ping.socket == waiting[i].fd &&
                ReadReplies(attempt, pings, ping, question, controllerName))
                return true;
    }
    for (std::size_t i = pingEnd; ready > 0 && i < waiting.size(); ++i) {
        if (waiting[i].revents == 0)
            continue;
        for (int& socket : names->winsSockets)
            if (socket == waiting[i].fd)
                ReadNameAnswers(attempt, *names, socket);
        if (names->broadcastSocket == waiting[i].fd)
            ReadNameAnswers(attempt, *names, names->broadcastSocket);
    }
    return false;
}

LocateOutcome OutcomeOfSrv(DnsOutcome outcome)
{
    switch (outcome) {
    case DnsOutcome::answered:
        return LocateOutcome::found;
    case DnsOutcome::nameError:
        return LocateOutcome::noSuchName;
    case DnsOutcome::noRecords:
        return LocateOutcome::noPdcRecord;
    case DnsOutcome::serverFailure:
        return LocateOutcome::dnsServerFailure;
    case DnsOutcome::noServer:
        return LocateOutcome::noDnsAnswer;
    case DnsOutcome::outOfMemory:
        throw std::bad_alloc();
    }
    return LocateOutcome::noDnsAnswer;
}

// One SRV target and what is known of its addresses.
struct Target {
    std::string name;
    std::vector<HostAddress> addresses;
    std::size_t nextAddress = 0;
    std::vector<Lookup*> lookups;  // its A and AAAA queries, when the SRV answer had no address
};

// Moves the addresses of finished lookups to their targets.
void CollectAddresses(std::vector<Target>& targets, bool& unanswered)
{
    for (Target& target : targets) {
        for (Lookup*& lookup : target.lookups) {
            if (lookup == nullptr)
                continue;
            if (!lookup->done)
                continue;
            if (lookup->outcome == DnsOutcome::outOfMemory)
                throw std::bad_alloc();
            if (lookup->outcome == DnsOutcome::noServer)
                unanswered = true;
            for (const HostAddress& address : AddressesOf(lookup->answer, target.name))
                target.addresses.push_back(address);
            lookup = nullptr;
        }
    }
}

bool LookupsPending(const Target& target)
{
    for (const Lookup* lookup : target.lookups)
        if (lookup != nullptr)
            return true;
    return false;
}

bool AnyLookupPending(const std::vector<Target>& targets)
{
    for (const Target& target : targets)
        if (LookupsPending(target))
            return true;
    return false;
}

// The target whose address is pinged next: the first, in SRV order, with an address not yet
// pinged. A target still waiting for its first address holds the later ones back; one that
// has had its turn does not wait for a lookup that may never be answered, but its late
// addresses still come first.
Target* NextToPing(std::vector<Target>& targets)
{
    for (Target& target : targets) {
        if (target.nextAddress < target.addresses.size())
            return &target;
        if (target.nextAddress == 0 && LookupsPending(target))
            return nullptr;
    }
    return nullptr;
}

// The PDC of one DNS domain, as the question asks it.
LocateOutcome LocateInDomain(Attempt& attempt, const PdcQuestion& question, std::string& controllerName)
{
    Dns& dns = attempt.dns;
    Pings pings;

    const std::string serviceName = PdcServiceName(question.dnsDomain);
    Lookup& srv = StartQuery(dns, serviceName, ns_t_srv);
    // Before the SRV answer only the resolver's own time-outs bound the wait; after an
    // earlier domain's answer, the attempt's deadline does.
    const Clock::time_point srvLimit = attempt.deadline ? *attempt.deadline : Clock::now() + dns.queryLimit;
    while (!srv.done && Clock::now() < srvLimit)
        Wait(attempt, pings, question, srvLimit, controllerName);
    if (!srv.done)
        ares_cancel(dns.channel);  // its callback reports no server answering
    if (!attempt.deadline)
        attempt.deadline = Clock::now() + attemptBound;
    const LocateOutcome srvOutcome = OutcomeOfSrv(srv.outcome);
    if (srvOutcome != LocateOutcome::found)
        return srvOutcome;

    std::vector<Target> targets;
    const std::vector<SrvRecord> services = ServicesOf(srv.answer, serviceName);
    for (const SrvRecord& record :
         OrderSrvRecords(services, [&](std::uint32_t n) { return attempt.random.Below(n); })) {
        if (targets.size() == mostTargets)
            break;
        if (record.target.empty())
            continue;  // the root: not available
        Target& target = targets.emplace_back();
        target.name = record.target;
        target.addresses = AddressesOf(srv.answer, record.target);
    }
    if (targets.empty())
        return LocateOutcome::noPdcRecord;
    // Every target's addresses are looked up at once; each is pinged when its turn comes.
    LeaveStreams(dns);
    for (Target& target : targets) {
        if (target.addresses.empty())
            for (int type : {ns_t_a, ns_t_aaaa})
                target.lookups.push_back(&StartQuery(dns, target.name, type));
    }

    bool pinged = false, unanswered = false;
    for (;;) {
        CollectAddresses(targets, unanswered);
        const auto now = Clock::now();
        if (now >= *attempt.deadline)
            break;
        const bool turnOver = pings.list.empty() || now >= pings.list.back().turnEnds;
        if (turnOver) {
            Target* next = NextToPing(targets);
            if (next != nullptr) {
                SendPing(attempt, pings, next->addresses[next->nextAddress++], question.dnsDomain);
                pinged = true;
                continue;
            }
            if (!AnyLookupPending(targets))
                break;  // every address pinged, and the last one's wait is over
        }
        const Clock::time_point until = turnOver ? *attempt.deadline : pings.list.back().turnEnds;
        if (Wait(attempt, pings, question, until, controllerName))
            return LocateOutcome::found;
    }
    const bool stillPending = AnyLookupPending(targets);
    ares_cancel(dns.channel);
    if (!pinged && (unanswered || stillPending))
        return LocateOutcome::noDnsAnswer;  // no address could be learnt in time
    return LocateOutcome::noPdcAnswered;
}

// Opens the name query's sockets: one connected to each WINS server, one for broadcasts.
bool OpenNameQuery(NameQuery& query, const std::vector<nbns::Ipv4Address>& winsServers,
                   const std::vector<nbns::Ipv4Address>& broadcasts)
{
    const auto address = [](const nbns::Ipv4Address& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(nbns::port);
        std::memcpy(&to.sin_addr, bytes.data(), 4);
        return to;
    };
    for (const nbns::Ipv4Address& server : winsServers) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_in to = address(server);
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
            query.winsSockets.push_back(fd);
        else if (fd >= 0)
            close(fd);
    }
    if (!broadcasts.empty()) {
        query.broadcastSocket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (query.broadcastSocket >= 0 &&
            setsockopt(query.broadcastSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            close(query.broadcastSocket);
            query.broadcastSocket = -1;
        }
        for (const nbns::Ipv4Address& broadcast : broadcasts)
            query.broadcastAddresses.push_back(address(broadcast));
    }
    return !query.winsSockets.empty() || query.broadcastSocket >= 0;
}

// One round of the query: to the WINS servers first, then to the broadcast addresses, as a
// Windows client with WINS configured asks.
void SendNameQueries(NameQuery& query)
{
    const std::vector<std::uint8_t> unicast =
        nbns::BuildNameQuery(query.transactionId, query.name, nbns::QueryTo::winsServer);
    for (int socket : query.winsSockets)
        if (socket >= 0)
            send(socket, unicast.data(), unicast.size(), 0);
    const std::vector<std::uint8_t> broadcast =
        nbns::BuildNameQuery(query.transactionId, query.name, nbns::QueryTo::broadcast);
    if (query.broadcastSocket >= 0)
        for (const sockaddr_in& to : query.broadcastAddresses)
            sendto(query.broadcastSocket, broadcast.data(), broadcast.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A flat name as Windows finds it when DNS does not: the NetBIOS name <NAME><1B>, which
// only the domain's PDC registers, asked of the WINS servers and by broadcast; each address
// an answer gives gets an LDAP ping without a DNS domain. Empty when no address was pinged.
std::optional<LocateOutcome> LocateByNetbios(Attempt& attempt, const std::string& flatName,
                                             std::string& controllerName)
{
    const auto name = nbns::NetbiosName(flatName, nbns::domainMasterBrowser);
    if (!name)
        return std::nullopt;
    NameQuery query;
    query.name = *name;
    query.transactionId = static_cast<std::uint16_t>(attempt.random.Next());
    if (!OpenNameQuery(query, nbns::ConfiguredWinsServers(), nbns::SystemBroadcastAddresses()))
        return std::nullopt;
    if (!attempt.deadline)
        attempt.deadline = Clock::now() + attemptBound;

    const PdcQuestion question{"", flatName};
    Pings pings;
    const Clock::time_point start = Clock::now();
    int sends = 0;
    std::size_t nextAddress = 0;
    bool pinged = false;
    for (;;) {
        const auto now = Clock::now();
        if (now >= *attempt.deadline)
            break;
        const auto due = nbns::NextQuerySendDue(sends);
        if (!query.answered && due && now >= start + *due) {
            SendNameQueries(query);
            ++sends;
            continue;
        }
        const bool turnOver = pings.list.empty() || now >= pings.list.back().turnEnds;
        if (turnOver && nextAddress < query.found.size()) {
            SendPing(attempt, pings, query.found[nextAddress++], std::nullopt);
            pinged = true;
            continue;
        }
        const Clock::time_point listenEnd = start + nbns::queryListenTime;
        if (turnOver && now >= listenEnd)
            break;  // every answer pinged, and no more answers awaited
        Clock::time_point until = turnOver ? listenEnd : pings.list.back().turnEnds;
        if (!query.answered && due)
            until = std::min(until, start + *due);
        if (Wait(attempt, pings, question, until, controllerName, &query))
            return LocateOutcome::found;
    }
    if (pinged)
        return LocateOutcome::noPdcAnswered;
    return std::nullopt;
}

// Whether the PDC's SRV name of the domain fits in a DNS name.
bool FitsServiceName(const std::string& domain)
{
    return PdcServiceName(domain).size() <= 253;
}

}  // namespace

LocateOutcome LocatePdc(const std::optional<std::string>& domain, std::string& controllerName)
{
    // No domain: the one this computer is joined to, looked for as if typed; else the
    // resolver's (below).
    const std::optional<std::string> asked = domain ? domain : JoinedDomain();
    std::optional<std::string> name;
    if (asked) {
        name = CheckedDomainName(*asked);
        if (!name || !FitsServiceName(*name))
            return LocateOutcome::invalidName;
    }
    Attempt attempt;
    if (!OpenChannel(attempt.dns))
        return LocateOutcome::noDnsAnswer;  // no usable resolver configuration

    if (!name) {
        // Joined to none: the resolver's `domain`, else its first `search` entry.
        const std::vector<std::string>& search = attempt.dns.searchDomains;
        const auto own = search.empty() ? std::nullopt : CheckedDomainName(search.front());
        if (!own || !FitsServiceName(*own))
            return LocateOutcome::noOwnDomain;
        return LocateInDomain(attempt, {*own, ""}, controllerName);
    }

    const LocateOutcome asDnsName = LocateInDomain(attempt, {*name, ""}, controllerName);
    if (asDnsName == LocateOutcome::found || name->find('.') != std::string::npos)
        return asDnsName;
    // A flat NetBIOS domain name: look for its PDC among the resolver's search domains,
    // unless the DNS servers are silent (their time-outs would only add up), then by the
    // NetBIOS name service.
    for (const std::string& searchDomain : attempt.dns.searchDomains) {
        if (asDnsName == LocateOutcome::noDnsAnswer || Clock::now() >= *attempt.deadline)
            break;
        const auto dnsDomain = CheckedDomainName(searchDomain);
        if (dnsDomain && FitsServiceName(*dnsDomain) &&
            LocateInDomain(attempt, {*dnsDomain, *name}, controllerName) == LocateOutcome::found)
            return LocateOutcome::found;
    }
    return LocateByNetbios(attempt, *name, controllerName).value_or(asDnsName);
}
