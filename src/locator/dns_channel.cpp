#include "dns_channel.h"

#include "attempt_random.h"
#include "dns_query.h"
#include "dns_schedule.h"
#include "ip_address.h"
#include "resolver_config.h"
#include "tally.h"
#include "trace.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A TCP connection to one server: what is still to be written, what was read that is not a
// whole message yet, and the tries sent on it that its answers may end.
struct Stream {
    int socket = -1;
    bool connected = false;
    std::vector<std::uint8_t> out;  // queries, each after its two-byte length (RFC 1035 4.2.2)
    std::vector<std::uint8_t> in;
    struct Waiting {
        std::size_t query;
        std::size_t tryIndex;
    };
    std::vector<Waiting> waiting;
};

// One server of the configuration: where it is, its connected UDP socket (opened at its
// first try, as glibc connects one per server and lets the kernel choose the port) and its
// stream. What it was sent and gave is the tally's.
struct Server {
    DnsServer peer;     // as the tally keys it
    std::string label;  // as the trace shows it: the address, with its port when not 53
    SocketAddress address;
    bool usable = false;  // a link-local server names an interface
    int udp = -1;
    Stream stream;
    int dropsTraced = 0;  // a flood of what is no response is traced up to tracedDrops a server
};

// The dropped messages of one server an attempt traces, at the most: a server that floods
// its socket would otherwise write the trace as fast as it sends. The tally counts them all.
constexpr int tracedDrops = 16;

// One try of a query: to which server, its number, when it was last sent there (again over
// TCP after a truncated answer), and how.
struct Try {
    std::size_t server = 0;
    std::size_t number = 0;  // from 1
    Clock::time_point sentAt;
    bool overTcp = false;
    bool askedAgain = false;  // on a fresh stream, after the one it was sent on closed
    bool delivered = false;   // the kernel took it (its latest sending)
    bool heard = false;       // a response, or a refusal, came for it since
};

struct PendingQuery {
    Lookup lookup;
    std::uint16_t id = 0;  // one for all its tries, as glibc's res_send keeps its buffer
    std::vector<std::uint8_t> message;
    std::vector<Try> tries;
    Clock::time_point askedAt;
    std::optional<std::size_t> partner;  // the other of an A and AAAA pair
    // With single-request, the pair's AAAA: its tries wait on the A's answer; once that came,
    // the try then sent (its number), with -reopen from a socket of its own.
    bool followsPartner = false;
    std::optional<std::size_t> releasedTry;
    int ownSocket = -1;
    // After a truncated answer, the rest of its tries go over TCP, as glibc's res_send goes.
    bool overTcp = false;
    // What its tries met, for its outcome when the last one's wait is over.
    bool latestFailed = false;   // the latest try got nowhere, rather than no answer
    bool rcodeFailure = false;   // a server answered SERVFAIL, REFUSED or NOTIMP
    bool lackedDescriptor = false;
};

// The bytes a datagram or a stream's read is received into, made once for the thread.
std::vector<std::uint8_t>& ReceiveBuffer()
{
    thread_local std::vector<std::uint8_t> buffer(65536);
    return buffer;
}

// Whether a datagram came from the server's own address and port.
bool SameSender(const SocketAddress& server, const sockaddr_storage& from, socklen_t length)
{
    if (from.ss_family == AF_INET && server.storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(from);
        const auto& b = reinterpret_cast<const sockaddr_in&>(server.storage);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (from.ss_family == AF_INET6 && server.storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
        const auto& b = reinterpret_cast<const sockaddr_in6&>(server.storage);
        return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, 16) == 0;
    }
    return false;
}

// The addresses an address query's answer gave, as the trace lists them.
std::string AddressList(const Lookup& lookup)
{
    std::vector<IpAddress> addresses;
    for (const HostAddress& record : AddressesOf(lookup.answer, lookup.name))
        addresses.push_back(record.address);
    return AddressesText(addresses);
}

// The items of a list joined by commas, each as text gives it.
template <typename Item, typename Text>
std::string Joined(const std::vector<Item>& items, Text text)
{
    std::string joined;
    for (const Item& item : items)
        joined += (joined.empty() ? "" : ",") + text(item);
    return joined;
}

// glibc's first server of each query with `rotate`: a count kept for the whole process,
// started from the clock as glibc starts it, one on for every query.
std::size_t FirstServer(const ResolverConfig& config)
{
    static unsigned count = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<unsigned>(now.tv_nsec ^ now.tv_sec);
    }();
    if (!config.rotate || config.servers.size() <= 1)
        return 0;
    return count++ % config.servers.size();
}

}  // namespace

// The servers, the queries and their schedule (query n of schedule is queries[n]).
struct DnsChannelState {
    ResolverConfig config;
    std::vector<Server> servers;
    std::deque<PendingQuery> queries;  // stable: the lookups are handed out
    DnsSchedule schedule;
    Random ownRandom;
    Random* random = &ownRandom;
    Trace* trace = nullptr;
    Tally* tally = nullptr;
    std::function<bool()> freeDescriptor;

    // The attempt is over: what is still pending is let go, its tries still waiting told as
    // abandoned, its end untold.
    ~DnsChannelState()
    {
        for (PendingQuery& query : queries)
            if (!query.lookup.done)
                TellUnheard(query, true);
        for (Server& server : servers) {
            if (server.udp >= 0)
                close(server.udp);
            if (server.stream.socket >= 0)
                close(server.stream.socket);
        }
        for (const PendingQuery& query : queries)
            if (query.ownSocket >= 0)
                close(query.ownSocket);
    }

    Lookup& Start(const DnsName& name, std::uint16_t type, std::size_t firstServer, Clock::time_point at,
                  bool held = false);
    void SendDue(Clock::time_point now);
    void SendTry(std::size_t query, const DnsDue& due, Clock::time_point now);
    void SendOverUdp(std::size_t query, std::size_t tryIndex, bool ownSocket);
    void SendOverTcp(std::size_t query, std::size_t tryIndex, Clock::time_point now);
    void MoveToTcp(std::size_t query, std::size_t server, Clock::time_point now);
    void Failed(std::size_t query, std::size_t number);
    void Refused(std::size_t server, int error);
    void TellRefused(std::size_t server, int error);
    void ReadDatagrams(std::size_t server, std::optional<std::size_t> owner, Clock::time_point now);
    void ServeStream(std::size_t server, short events, Clock::time_point now);
    void Flush(std::size_t server, Clock::time_point now);
    void StreamEnded(std::size_t server, int error, Clock::time_point now);
    void Take(std::size_t server, const std::uint8_t* message, std::size_t size, bool overTcp, Clock::time_point now);
    void Answered(std::size_t query, DnsOutcome outcome, Clock::time_point now);
    void TellNotSent(std::size_t server, int error);
    void TellSent(std::size_t query, Try& sent);
    void TellUnheard(PendingQuery& query, bool letGo);
    void GiveUp(std::size_t query, Clock::time_point now);
    void Finish(std::size_t query, DnsOutcome outcome, Clock::time_point now);
    std::uint16_t FreshId();
};

const char* DnsOutcomeText(DnsOutcome outcome)
{
    switch (outcome) {
    case DnsOutcome::answered:
        return "answered";
    case DnsOutcome::nameError:
        return "name-error";
    case DnsOutcome::noRecords:
        return "no-records";
    case DnsOutcome::serverFailure:
        return "server-failure";
    case DnsOutcome::noServer:
        return "no-server";
    case DnsOutcome::noDescriptors:
        return "no-descriptors";
    case DnsOutcome::cutAtBound:
        return "cut-at-bound";
    }
    return "?";
}

DnsChannel::DnsChannel() : state_(std::make_unique<DnsChannelState>()) {}

DnsChannel::~DnsChannel() = default;

bool DnsChannel::Open(const ResolverConfig& config, Trace* trace, Tally* tally)
{
    DnsChannelState& state = *state_;
    state.config = config;
    state.trace = trace;
    state.tally = tally;
    bool anyUsable = false;
    for (const NameServer& configured : config.servers) {
        Server& server = state.servers.emplace_back();
        server.peer = {configured.address, configured.port};
        server.label = DnsServerText(server.peer);
        server.address = SocketAddressOf(configured.address, configured.port);
        server.usable = true;
        if (configured.address.family == AF_INET6) {
            in6_addr bytes;
            std::memcpy(&bytes, configured.address.bytes, 16);
            reinterpret_cast<sockaddr_in6&>(server.address.storage).sin6_scope_id = configured.interfaceIndex;
            server.usable = !IN6_IS_ADDR_LINKLOCAL(&bytes) || configured.interfaceIndex != 0;
        }
        anyUsable = anyUsable || server.usable;
    }
    TRACE_EVENT(trace, "resolver").Add("servers", Joined(config.servers, NameServerText))
        .Add("search", Joined(config.searchDomains, [](const std::string& domain) { return domain; }))
        .Add("timeout", config.timeoutSeconds).Add("attempts", config.attempts)
        .Add("use-vc", config.useVc ? "yes" : "no").Add("rotate", config.rotate ? "yes" : "no")
        .Add("single-request", config.singleRequestReopen ? "reopen" : config.singleRequest ? "yes" : "no")
        .Add("no-aaaa", config.noAaaa ? "yes" : "no").Add("usable", anyUsable ? "yes" : "no");
    for (const PassedOverLine& passed : config.passedOver)
        TRACE_EVENT(trace, "nameserver-passed-over").Add("line", passed.line).Add("why", passed.why);
    return anyUsable;
}

void DnsChannel::SetRandom(Random& random)
{
    state_->random = &random;
}

void DnsChannel::SetFreeDescriptor(std::function<bool()> free)
{
    state_->freeDescriptor = std::move(free);
}

// An ID no pending query holds, so that an answer names one query alone.
std::uint16_t DnsChannelState::FreshId()
{
    for (;;) {
        const auto id = static_cast<std::uint16_t>(random->Next());
        if (std::none_of(queries.begin(), queries.end(),
                         [&](const PendingQuery& query) { return !query.lookup.done && query.id == id; }))
            return id;
    }
}

// A query asked at at; held, its tries wait until its partner's answer releases them.
Lookup& DnsChannelState::Start(const DnsName& name, std::uint16_t type, std::size_t firstServer, Clock::time_point at,
                               bool held)
{
    PendingQuery& query = queries.emplace_back();
    query.askedAt = at;
    query.lookup.name = name;
    query.lookup.type = type;
    query.id = FreshId();
    TRACE_EVENT(trace, "dns-query").Add("name", DottedName(name)).Add("type", DnsTypeText(type));
    auto message = DnsQueryMessage(query.id, name, type);
    std::vector<ResolverTry> tries = message ? ResolverTries(config, firstServer) : std::vector<ResolverTry>{};
    const std::size_t number = held && message ? schedule.AddHeld(std::move(tries)) : schedule.Add(std::move(tries), at);
    query.followsPartner = held;
    if (!message) {  // a name no query can carry: none is asked
        Finish(number, DnsOutcome::noRecords, at);
        return query.lookup;
    }
    query.message = std::move(*message);
    SendDue(at);
    return query.lookup;
}

// What the schedule has due now, sent (or given up), until nothing is: a try that fails at
// once makes the next one due at once.
void DnsChannelState::SendDue(Clock::time_point now)
{
    while (const std::optional<DnsDue> due = schedule.Take(now)) {
        if (due->what == DnsDue::What::giveUp)
            GiveUp(due->query, now);
        else
            SendTry(due->query, *due, now);
    }
}

void DnsChannelState::SendTry(std::size_t query, const DnsDue& due, Clock::time_point now)
{
    PendingQuery& pending = queries[query];
    pending.tries.push_back({due.server, due.number, now, false, false});
    pending.latestFailed = false;
    if (!servers[due.server].usable) {
        // No interface to reach it on: glibc's connect fails, and it goes on at once.
        TRACE_EVENT(trace, "dns-not-sent").Add("server", NameServerText(config.servers[due.server]))
            .Add("try", static_cast<long long>(due.number)).Add("why", "no-interface");
        if (tally != nullptr)
            tally->DnsNoInterface(servers[due.server].peer);
        Failed(query, due.number);
        return;
    }
    if (config.useVc || pending.overTcp)
        SendOverTcp(query, pending.tries.size() - 1, now);
    else
        SendOverUdp(query, pending.tries.size() - 1,
                    config.singleRequestReopen && pending.releasedTry == due.number);
}

void DnsChannelState::Failed(std::size_t query, std::size_t number)
{
    PendingQuery& pending = queries[query];
    if (!pending.tries.empty() && pending.tries.back().number == number)
        pending.latestFailed = true;
    schedule.TryFailed(query, number);
}

// Every query whose latest try went to the server moves on: an ICMP error tells of one
// datagram, and is told to the socket once, for all of them.
void DnsChannelState::Refused(std::size_t server, int error)
{
    TellRefused(server, error);
    for (PendingQuery& pending : queries)
        if (!pending.lookup.done && !pending.tries.empty() && pending.tries.back().server == server)
            pending.latestFailed = true;
    schedule.ServerRefused(server);
}

// The server refused (an ICMP error, or a TCP connection refused), counted and traced.
// Every message sent there and waiting has its word: the refusal ends each query waiting
// there.
void DnsChannelState::TellRefused(std::size_t server, int error)
{
    TRACE_EVENT(trace, "dns-refused").Add("server", servers[server].label).Add("error", ErrnoName(error));
    if (tally != nullptr)
        tally->DnsRefused(servers[server].peer, error);
    for (PendingQuery& pending : queries)
        if (!pending.lookup.done)
            for (Try& sent : pending.tries)
                if (sent.server == server)
                    sent.heard = true;
}

// A message the kernel would not take (or no socket for it), beside its dns-not-sent.
void DnsChannelState::TellNotSent(std::size_t server, int error)
{
    TRACE_EVENT(trace, "dns-not-sent").Add("server", servers[server].label).Add("error", ErrnoName(error));
    if (tally != nullptr)
        tally->DnsNotSent(servers[server].peer, error);
}

// A message on its way to the server, awaiting its word.
void DnsChannelState::TellSent(std::size_t query, Try& sent)
{
    const PendingQuery& pending = queries[query];
    const Server& server = servers[sent.server];
    sent.delivered = true;
    sent.heard = false;
    TRACE_EVENT(trace, "dns-sent").Add("server", server.label).Add("transport", sent.overTcp ? "tcp" : "udp")
        .Add("id", pending.id).Add("try", static_cast<long long>(sent.number));
    if (tally != nullptr)
        tally->DnsSent(server.peer);
}

// When a query ends: each of its messages that got neither a response nor a refusal, as
// unanswered, or when the query was let go with the attempt (letGo), the latest as abandoned.
void DnsChannelState::TellUnheard(PendingQuery& query, bool letGo)
{
    for (Try& sent : query.tries) {
        if (!sent.delivered || sent.heard)
            continue;
        const bool abandoned = letGo && &sent == &query.tries.back();
        if (Tracing(trace))
            trace->Start(abandoned ? "dns-abandoned" : "dns-unanswered").Add("server", servers[sent.server].label)
                .Add("id", query.id).Add("try", static_cast<long long>(sent.number))
                .Add("name", DottedName(query.lookup.name)).Add("type", DnsTypeText(query.lookup.type));
        if (tally != nullptr && abandoned)
            tally->DnsAbandoned(servers[sent.server].peer);
        else if (tally != nullptr)
            tally->DnsUnanswered(servers[sent.server].peer);
        sent.heard = true;  // told once
    }
}

// The try goes over the server's connected UDP socket, opened at its first try; with
// ownSocket over one of the query's own, opened now, as glibc's single-request-reopen
// opens a new socket for the AAAA query.
void DnsChannelState::SendOverUdp(std::size_t query, std::size_t tryIndex, bool ownSocket)
{
    PendingQuery& pending = queries[query];
    Try& sent = pending.tries[tryIndex];
    Server& server = servers[sent.server];
    int& udp = ownSocket ? pending.ownSocket : server.udp;
    if (udp < 0) {
        const int socket = OpenSocket(server.address.storage.ss_family, SOCK_DGRAM, 0, freeDescriptor);
        if (socket < 0 || connect(socket, server.address.get(), server.address.length) != 0) {
            const int error = errno;
            if (socket >= 0)
                close(socket);
            pending.lackedDescriptor = pending.lackedDescriptor || error == EMFILE || error == ENFILE;
            TellNotSent(sent.server, error);
            Failed(query, sent.number);
            return;
        }
        udp = socket;
    }
    if (send(udp, pending.message.data(), pending.message.size(), 0) < 0) {
        const int error = errno;
        if (IsRefusal(error))
            Refused(sent.server, error);
        else
            TellNotSent(sent.server, error);
        Failed(query, sent.number);
        return;
    }
    TellSent(query, sent);
}

// The try goes on its server's stream, opened for it when there is none; its bytes are
// written as the connection takes them.
void DnsChannelState::SendOverTcp(std::size_t query, std::size_t tryIndex, Clock::time_point now)
{
    PendingQuery& pending = queries[query];
    Try& sent = pending.tries[tryIndex];
    Server& server = servers[sent.server];
    Stream& stream = server.stream;
    sent.overTcp = true;
    sent.sentAt = now;
    if (stream.socket < 0) {
        const int socket = OpenSocket(server.address.storage.ss_family, SOCK_STREAM, 0, freeDescriptor);
        if (socket < 0) {
            const int error = errno;
            pending.lackedDescriptor = pending.lackedDescriptor || error == EMFILE || error == ENFILE;
            TellNotSent(sent.server, error);
            Failed(query, sent.number);
            return;
        }
        const int on = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const int connected = connect(socket, server.address.get(), server.address.length);
        if (connected != 0 && errno != EINPROGRESS) {
            const int error = errno;
            close(socket);
            if (IsRefusal(error))
                TellRefused(sent.server, error);  // a refused connection: UDP may still be heard
            else
                TellNotSent(sent.server, error);
            Failed(query, sent.number);
            return;
        }
        stream.socket = socket;
        stream.connected = connected == 0;
    }
    const std::size_t length = pending.message.size();
    stream.out.insert(stream.out.end(), {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    stream.out.insert(stream.out.end(), pending.message.begin(), pending.message.end());
    stream.waiting.push_back({query, tryIndex});
    TellSent(query, sent);
    if (stream.connected)
        Flush(sent.server, now);
}

// A truncated answer to the latest try: the query asks that server again over TCP, with the
// same ID and try, and so does the other of its pair where its latest try went there too or
// where it waits on this answer (single-request), as glibc's res_send moves both to TCP.
// There glibc asks each server at most once: the rest of the round goes over TCP, and the
// rounds after it are dropped. Neither takes an answer over UDP from that server from then on.
void DnsChannelState::MoveToTcp(std::size_t query, std::size_t server, Clock::time_point now)
{
    const PendingQuery& truncated = queries[query];
    if (truncated.tries.back().server != server || truncated.tries.back().overTcp)
        return;  // an earlier try's answer, or one the stream gave
    const std::size_t number = truncated.tries.back().number;
    std::vector<std::size_t> moving = {query};
    if (truncated.partner)
        moving.push_back(*truncated.partner);
    for (const std::size_t n : moving) {
        PendingQuery& pending = queries[n];
        if (pending.lookup.done)
            continue;
        if (pending.followsPartner && !pending.releasedTry) {
            pending.overTcp = true;
            pending.releasedTry = number;
            schedule.Release(n, number, now, schedule.WaitEnd(query));
            schedule.EndWithRound(n, number);
            continue;  // sent with what is due, over TCP
        }
        if (pending.tries.empty() || pending.tries.back().server != server || pending.tries.back().overTcp)
            continue;
        pending.overTcp = true;
        schedule.EndWithRound(n, pending.tries.back().number);
        SendOverTcp(n, pending.tries.size() - 1, now);
    }
}

void DnsChannelState::Flush(std::size_t server, Clock::time_point now)
{
    Stream& stream = servers[server].stream;
    while (!stream.out.empty()) {
        const ssize_t wrote = send(stream.socket, stream.out.data(), stream.out.size(), MSG_NOSIGNAL);
        if (wrote < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                StreamEnded(server, errno, now);
            return;
        }
        stream.out.erase(stream.out.begin(), stream.out.begin() + wrote);
    }
}

// A stream that ends: one never connected was refused, and its tries move on; one that
// was connected closed (orderly, or with its error), and each try still waiting on it is
// asked once more on a fresh stream, as glibc asks again after a reset connection; a try
// asked again already moves on.
void DnsChannelState::StreamEnded(std::size_t server, int error, Clock::time_point now)
{
    Server& of = servers[server];
    Stream ended = std::move(of.stream);
    of.stream = Stream{};
    close(ended.socket);
    if (!ended.connected && IsRefusal(error)) {
        TellRefused(server, error);  // its own tries move on below; UDP may still be heard
    } else if (Tracing(trace)) {
        Trace::Event event = trace->Start("dns-stream-closed");
        event.Add("server", of.label);
        if (error != 0)
            event.Add("error", ErrnoName(error));
    }
    for (const Stream::Waiting& waiting : ended.waiting) {
        PendingQuery& pending = queries[waiting.query];
        Try& sent = pending.tries[waiting.tryIndex];
        if (pending.lookup.done)
            continue;
        if (ended.connected && !sent.askedAgain) {
            sent.askedAgain = true;
            TRACE_EVENT(trace, "dns-asked-again").Add("name", DottedName(pending.lookup.name))
                .Add("type", DnsTypeText(pending.lookup.type)).Add("try", static_cast<long long>(sent.number));
            SendOverTcp(waiting.query, waiting.tryIndex, now);
        } else {
            Failed(waiting.query, sent.number);
        }
    }
}

// The datagrams on the server's socket, or on the socket of owner's own (which its end
// closes, perhaps while they are read).
void DnsChannelState::ReadDatagrams(std::size_t server, std::optional<std::size_t> owner, Clock::time_point now)
{
    std::vector<std::uint8_t>& buffer = ReceiveBuffer();
    const auto socket = [&] { return owner ? queries[*owner].ownSocket : servers[server].udp; };
    // At most a few reads a call: a server that floods the socket with what is dropped here
    // cannot keep the attempt from looking at its clock.
    for (int read = 0; read < dnsReadsPerCall && socket() >= 0; ++read) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            recvfrom(socket(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) {
            if (!IsRefusal(errno))
                return;  // EAGAIN: nothing more now
            Refused(server, errno);
            continue;
        }
        if (!SameSender(servers[server].address, from, length)) {
            if (servers[server].dropsTraced++ < tracedDrops)
                TRACE_EVENT(trace, "dns-dropped").Add("server", servers[server].label).Add("why", "other-sender")
                    .Add("bytes", static_cast<long long>(got));
            if (tally != nullptr)
                tally->DnsDropped(servers[server].peer);
            continue;
        }
        Take(server, buffer.data(), static_cast<std::size_t>(got), false, now);
    }
}

void DnsChannelState::ServeStream(std::size_t server, short events, Clock::time_point now)
{
    Stream& stream = servers[server].stream;
    if (!stream.connected) {
        if ((events & (POLLOUT | POLLERR | POLLHUP)) == 0)
            return;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(stream.socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0) {
            StreamEnded(server, error, now);
            return;
        }
        stream.connected = true;
    }
    Flush(server, now);
    if (servers[server].stream.socket < 0 || (events & (POLLIN | POLLERR | POLLHUP)) == 0)
        return;
    std::vector<std::uint8_t>& buffer = ReceiveBuffer();
    for (int read = 0; read < dnsReadsPerCall; ++read) {
        Stream& reading = servers[server].stream;
        if (reading.socket < 0)
            return;
        const ssize_t got = recv(reading.socket, buffer.data(), 4096, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (got <= 0) {
            StreamEnded(server, got < 0 ? errno : 0, now);
            return;
        }
        reading.in.insert(reading.in.end(), buffer.data(), buffer.data() + got);
        // The whole messages, taken off the stream before any is handled.
        std::vector<std::vector<std::uint8_t>> messages;
        std::size_t at = 0;
        while (reading.in.size() - at >= 2) {
            const std::size_t size = static_cast<std::size_t>(reading.in[at] << 8 | reading.in[at + 1]);
            if (reading.in.size() - at - 2 < size)
                break;
            messages.emplace_back(reading.in.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                  reading.in.begin() + static_cast<std::ptrdiff_t>(at + 2 + size));
            at += 2 + size;
        }
        reading.in.erase(reading.in.begin(), reading.in.begin() + static_cast<std::ptrdiff_t>(at));
        for (const std::vector<std::uint8_t>& message : messages)
            Take(server, message.data(), message.size(), true, now);
    }
}

// A message from a server: taken only when it is a response (QR set) to a query waiting
// for this server over this transport, with that query's ID and question; anything else
// is dropped, and counted.
void DnsChannelState::Take(std::size_t server, const std::uint8_t* message, std::size_t size, bool overTcp,
                           Clock::time_point now)
{
    Server& from = servers[server];
    const std::optional<DnsHeader> header = ReadDnsHeader(message, size);
    const std::optional<DnsQuestion> question = ReadDnsQuestion(message, size);
    const auto isAsked = [&](const PendingQuery& pending) {
        return !pending.lookup.done && pending.id == header->id && question && question->klass == dnsClassIn &&
               question->type == pending.lookup.type && SameName(question->name, pending.lookup.name) &&
               std::any_of(pending.tries.begin(), pending.tries.end(),
                           [&](const Try& sent) { return sent.server == server && sent.overTcp == overTcp; });
    };
    const auto asked = header && header->response ? std::find_if(queries.begin(), queries.end(), isAsked)
                                                    : queries.end();
    if (asked == queries.end()) {
        if (tally != nullptr)
            tally->DnsDropped(from.peer);
        if (from.dropsTraced++ < tracedDrops)
            TRACE_EVENT(trace, "dns-dropped").Add("server", from.label)
                .Add("why", !header ? "short-header" : !header->response ? "not-a-response" : "no-such-query")
                .Add("bytes", static_cast<long long>(size));
        return;
    }
    const std::size_t query = static_cast<std::size_t>(asked - queries.begin());
    PendingQuery& pending = *asked;
    const auto sent = std::find_if(pending.tries.rbegin(), pending.tries.rend(),
                                   [&](const Try& t) { return t.server == server && t.overTcp == overTcp; });
    sent->heard = true;
    if (overTcp) {
        // Its word came on the stream: a close after it asks it nothing again.
        auto& waiting = servers[server].stream.waiting;
        const std::size_t tryIndex = static_cast<std::size_t>(&*sent - pending.tries.data());
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [&](const Stream::Waiting& w) { return w.query == query && w.tryIndex == tryIndex; }),
                      waiting.end());
    }
    TRACE_EVENT(trace, "dns-response").Add("server", from.label).Add("id", header->id)
        .Add("rcode", RcodeText(header->rcode)).Add("tc", header->truncated ? 1 : 0).Add("answers", header->answers)
        .Ms("ms", now - sent->sentAt);
    if (tally != nullptr)
        tally->DnsResponse(from.peer, header->rcode, now - sent->sentAt);
    pending.lookup.lastRcode = header->rcode;
    if (header->truncated && !overTcp) {
        MoveToTcp(query, server, now);
        return;
    }
    if (header->rcode == rcode::serverFailure || header->rcode == rcode::notImplemented ||
        header->rcode == rcode::refused) {
        // glibc goes on to the next server; an earlier try's failure leaves the latest waiting.
        pending.rcodeFailure = true;
        Failed(query, sent->number);
        return;
    }
    if (header->rcode == rcode::formatError) {
        Answered(query, DnsOutcome::serverFailure, now);
        return;
    }
    if (header->rcode == rcode::nameError) {
        Answered(query, DnsOutcome::nameError, now);
        return;
    }
    std::optional<DnsAnswer> answer = ParseDnsAnswer(message, size);
    if (!answer) {
        Answered(query, DnsOutcome::serverFailure, now);  // a response that cannot be read
    } else if (header->answers == 0 && header->rcode == rcode::noError) {
        Answered(query, DnsOutcome::noRecords, now);
    } else {
        pending.lookup.answer = std::move(*answer);
        Answered(query, DnsOutcome::answered, now);
    }
}

// The query ended by a response: with single-request, the AAAA that waited on this A goes
// now, to the server that answered, with what is left of that try's wait, as glibc sends it.
void DnsChannelState::Answered(std::size_t query, DnsOutcome outcome, Clock::time_point now)
{
    const PendingQuery& pending = queries[query];
    if (pending.partner) {
        PendingQuery& follower = queries[*pending.partner];
        if (follower.followsPartner && !follower.releasedTry && !follower.lookup.done) {
            follower.releasedTry = pending.tries.back().number;
            schedule.Release(*pending.partner, *follower.releasedTry, now, schedule.WaitEnd(query));
        }
    }
    Finish(query, outcome, now);
}

// Every try's wait is over: unanswered, or failed where each server refused. An AAAA that
// waited on this A for its tries (single-request) is never sent, and ends as the A does.
void DnsChannelState::GiveUp(std::size_t query, Clock::time_point now)
{
    PendingQuery& pending = queries[query];
    TRACE_EVENT(trace, "dns-wait-ended").Add("name", DottedName(pending.lookup.name))
        .Add("type", DnsTypeText(pending.lookup.type)).Add("tries", static_cast<long long>(pending.tries.size()))
        .Ms("ms", now - pending.askedAt);
    DnsOutcome outcome = DnsOutcome::noServer;
    if (pending.latestFailed && pending.rcodeFailure)
        outcome = DnsOutcome::serverFailure;
    else if (pending.lackedDescriptor)
        outcome = DnsOutcome::noDescriptors;
    Finish(query, outcome, now);
    if (pending.partner) {
        const PendingQuery& follower = queries[*pending.partner];
        if (follower.followsPartner && !follower.releasedTry && !follower.lookup.done)
            Finish(*pending.partner, outcome, now);
    }
}

void DnsChannelState::Finish(std::size_t query, DnsOutcome outcome, Clock::time_point now)
{
    PendingQuery& pending = queries[query];
    Lookup& lookup = pending.lookup;
    lookup.done = true;
    lookup.outcome = outcome;
    schedule.End(query);
    if (pending.ownSocket >= 0) {
        close(pending.ownSocket);
        pending.ownSocket = -1;
    }
    TellUnheard(pending, outcome == DnsOutcome::cutAtBound);
    const Clock::duration took = now - pending.askedAt;
    if (lookup.type == dnsType::srv)
        TRACE_EVENT(trace, "dns-answer").Add("name", DottedName(lookup.name)).Add("type", DnsTypeText(lookup.type))
            .Add("outcome", DnsOutcomeText(outcome)).Ms("ms", took);
    else
        TRACE_EVENT(trace, "dns-answer").Add("name", DottedName(lookup.name)).Add("type", DnsTypeText(lookup.type))
            .Add("outcome", DnsOutcomeText(outcome)).Add("addresses", AddressList(lookup)).Ms("ms", took);
}

Lookup& DnsChannel::Query(const DnsName& name, std::uint16_t type)
{
    return state_->Start(name, type, FirstServer(state_->config), Clock::now());
}

std::vector<Lookup*> DnsChannel::QueryAddresses(const DnsName& name)
{
    DnsChannelState& state = *state_;
    const ResolverConfig& config = state.config;
    const std::size_t first = FirstServer(config);
    const Clock::time_point at = Clock::now();
    Lookup* a = &state.Start(name, dnsType::a, first, at);
    if (config.noAaaa)
        return {a};
    const bool oneAfterTheOther = config.singleRequest || config.singleRequestReopen;
    Lookup* aaaa = &state.Start(name, dnsType::aaaa, first, at, oneAfterTheOther);
    const std::size_t count = state.queries.size();
    state.queries[count - 2].partner = count - 1;
    state.queries[count - 1].partner = count - 2;
    return {a, aaaa};
}

void DnsChannel::CancelAll()
{
    DnsChannelState& state = *state_;
    const Clock::time_point now = Clock::now();
    for (std::size_t n = 0; n < state.queries.size(); ++n) {
        const Lookup& lookup = state.queries[n].lookup;
        if (lookup.done)
            continue;
        TRACE_EVENT(state.trace, "dns-wait-cut").Add("name", DottedName(lookup.name))
            .Add("type", DnsTypeText(lookup.type));
        state.Finish(n, DnsOutcome::cutAtBound, now);
    }
}

void DnsChannel::Watch(std::vector<pollfd>& sockets, Clock::time_point now, std::chrono::milliseconds& wait)
{
    const DnsChannelState& state = *state_;
    const Clock::time_point due = state.schedule.NextDue();
    if (due <= now)
        wait = std::chrono::milliseconds(0);
    else if (due != Clock::time_point::max())
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(due - now));
    for (const Server& server : state.servers) {
        if (server.udp >= 0)
            sockets.push_back({server.udp, POLLIN, 0});
        if (server.stream.socket >= 0) {
            const bool writing = !server.stream.connected || !server.stream.out.empty();
            sockets.push_back({server.stream.socket, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
        }
    }
    if (state.config.singleRequestReopen)
        for (const PendingQuery& query : state.queries)
            if (query.ownSocket >= 0)
                sockets.push_back({query.ownSocket, POLLIN, 0});
}

bool DnsChannel::Serve(const pollfd* sockets, std::size_t count, Clock::time_point now)
{
    DnsChannelState& state = *state_;
    for (std::size_t i = 0; i < count; ++i) {
        if (sockets[i].revents == 0)
            continue;
        for (std::size_t server = 0; server < state.servers.size(); ++server) {
            if (sockets[i].fd == state.servers[server].udp)
                state.ReadDatagrams(server, std::nullopt, now);
            else if (sockets[i].fd == state.servers[server].stream.socket)
                state.ServeStream(server, sockets[i].revents, now);
        }
        if (state.config.singleRequestReopen)
            for (std::size_t query = 0; query < state.queries.size(); ++query)
                if (sockets[i].fd == state.queries[query].ownSocket)
                    state.ReadDatagrams(state.queries[query].tries.back().server, query, now);
    }
    state.SendDue(now);
    return false;
}
