#include "dns_channel.h"

#include "dns_sockets.h"
#include "resolver_config.h"
#include "tally.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <ares.h>
#include <ctime>
#include <cstring>
#include <deque>
#include <net/if.h>
#include <netinet/in.h>
#include <new>
#include <unistd.h>

namespace {

struct PendingQuery;

// One try of a query: a c-ares query of its own, sent once to one server. It stays open
// until its query ends, so that a late answer to it still answers the query.
struct Try {
    PendingQuery* query = nullptr;
    std::size_t number = 0;  // from 1
    std::size_t server = 0;  // its place in the configuration
    bool askedAgain = false;                  // after a closed stream cut it off
    std::uint64_t streamsClosedAtStart = 0;   // what the sockets had seen when it was sent
};

struct PendingQuery {
    Lookup lookup;
    DnsChannelState* state = nullptr;
    Clock::time_point askedAt;
    std::vector<ResolverTry> schedule;  // glibc's tries of this query
    std::deque<Try> tries;              // those sent; stable addresses for the callbacks
    Clock::time_point tryEnds;          // when the wait of the last one sent ends
    bool lastFailed = false;            // the last one sent ended without an answer
    int lastStatus = ARES_ETIMEOUT;     // and how
    // What the sockets had seen when it was asked, to tell what came since.
    std::uint64_t failuresAtStart = 0;
    std::uint64_t withoutDescriptorAtStart = 0;
};

// Fresh copies of a server's channel made, over all servers, at the most, for tries that a
// closed stream ended.
constexpr std::size_t mostFreshCopies = 3;

// A wake this much after a try's wait ended (the attempt was busy elsewhere) times the
// next try from the wake, not from when the wait ended, so that no tries go out in a burst.
constexpr auto lateWake = std::chrono::milliseconds(100);

}  // namespace

struct DnsChannelState {
    ResolverConfig config;
    std::vector<ares_channel> channels;  // one per server of config, where its tries go;
                                         // none for a server that cannot be used
    std::vector<ares_channel> older;  // copies left behind, still serving their tries
    std::vector<pollfd> watched;      // what c-ares wants watched, on every channel
    DnsSockets sockets;               // every channel's, through the hooks
    bool outOfMemory = false;
    std::vector<Try*> toAskAgain;
    std::deque<PendingQuery> queries;  // stable addresses for the callbacks
    Trace* trace = nullptr;
    Tally* tally = nullptr;

    ~DnsChannelState()
    {
        // The attempt is over: what is pending is let go, each try still waiting told as
        // abandoned; then c-ares ends it, untold. The queries are still alive.
        try {
            for (const PendingQuery& query : queries)
                if (!query.lookup.done)
                    sockets.Settled(query.lookup.name, query.lookup.type, true);
        } catch (const std::bad_alloc&) {
        }
        trace = nullptr;
        sockets.SetTrace(nullptr);
        sockets.SetTally(nullptr);
        for (ares_channel channel : channels)
            if (channel != nullptr)
                ares_destroy(channel);
        for (ares_channel copy : older)
            ares_destroy(copy);
    }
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

namespace {

DnsOutcome OutcomeOf(int aresStatus, bool serverRefused)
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
        // listening; only such an answer to this very query tells the two apart.
        return serverRefused ? DnsOutcome::serverFailure : DnsOutcome::noServer;
    default:  // ARES_ETIMEOUT, ARES_ECANCELLED, ARES_EDESTRUCTION; ARES_ENOMEM, which Settle
              // passes on as every other place of an attempt does: std::bad_alloc
        return DnsOutcome::noServer;
    }
}

// The addresses an address query's answer gave, as the trace lists them.
std::string AddressList(const Lookup& lookup)
{
    std::vector<IpAddress> addresses;
    for (const HostAddress& record : AddressesOf(lookup.answer, lookup.name))
        addresses.push_back(AddressOf(record));
    return AddressesText(addresses);
}

// How a query ended: for an address query, with the addresses it gave.
void TraceAnswer(Trace* trace, const PendingQuery& query)
{
    const Lookup& lookup = query.lookup;
    const Clock::duration took = Clock::now() - query.askedAt;
    if (lookup.type == dnsType::srv)
        TRACE_EVENT(trace, "dns-answer").Add("name", DottedName(lookup.name)).Add("type", DnsTypeText(lookup.type))
            .Add("outcome", DnsOutcomeText(lookup.outcome)).Ms("ms", took);
    else
        TRACE_EVENT(trace, "dns-answer").Add("name", DottedName(lookup.name)).Add("type", DnsTypeText(lookup.type))
            .Add("outcome", DnsOutcomeText(lookup.outcome)).Add("addresses", AddressList(lookup)).Ms("ms", took);
}

// How a query ended, told by what came for it since it was asked.
void Settle(PendingQuery& query, int status, const unsigned char* message, int length)
{
    const DnsSockets& sockets = query.state->sockets;
    Lookup& lookup = query.lookup;
    lookup.done = true;
    if (status == ARES_ENOMEM)
        query.state->outOfMemory = true;  // thrown once back from c-ares
    lookup.outcome = OutcomeOf(status, sockets.FailuresTo(lookup.name, lookup.type) > query.failuresAtStart);
    if (lookup.outcome == DnsOutcome::noServer && sockets.SocketsWithoutDescriptor() > query.withoutDescriptorAtStart)
        lookup.outcome = DnsOutcome::noDescriptors;
    if (status == ARES_ECANCELLED)
        lookup.outcome = DnsOutcome::cutAtBound;  // only CancelAll ends a query so
    try {  // nothing may be thrown through c-ares
        // The sockets keep their record of a question while another query of it waits: two
        // targets of one name, on two ports, look it up twice.
        const auto& queries = query.state->queries;
        if (std::none_of(queries.begin(), queries.end(), [&](const PendingQuery& other) {
                return &other != &query && !other.lookup.done && other.lookup.type == lookup.type &&
                       SameName(other.lookup.name, lookup.name);
            }))
            query.state->sockets.Settled(lookup.name, lookup.type, status == ARES_ECANCELLED);
        if (lookup.outcome == DnsOutcome::answered) {
            auto parsed = ParseDnsAnswer(message, static_cast<std::size_t>(length));
            if (parsed)
                lookup.answer = std::move(*parsed);
            else
                lookup.outcome = DnsOutcome::serverFailure;
        }
        TraceAnswer(query.state->trace, query);
    } catch (const std::bad_alloc&) {
        query.state->outOfMemory = true;
    }
}

// What ends a query whichever server said it: records, the name's or the records'
// absence, a message the server could not read or that could not be read. glibc 2.36 goes
// on to the next server after SERVFAIL, NOTIMP and REFUSED, after a refusal (ICMP), and
// after silence.
bool EndsTheQuery(int status)
{
    return status == ARES_SUCCESS || status == ARES_ENOTFOUND || status == ARES_ENODATA ||
           status == ARES_EFORMERR || status == ARES_EBADRESP || status == ARES_ENOMEM;
}

void OnTryAnswer(void* argument, int status, int /*timeouts*/, unsigned char* message, int length)
{
    Try& sent = *static_cast<Try*>(argument);
    PendingQuery& query = *sent.query;
    DnsChannelState& state = *query.state;
    if (status == ARES_ENOMEM)
        state.outOfMemory = true;  // thrown once back from c-ares
    if (query.lookup.done)
        return;  // another try answered it, or it was cut
    if (status == ARES_ECONNREFUSED && state.sockets.StreamsClosed() > sent.streamsClosedAtStart &&
        !sent.askedAgain) {
        try {
            state.toAskAgain.push_back(&sent);
            return;
        } catch (const std::bad_alloc&) {
            state.outOfMemory = true;
        }
    }
    if (EndsTheQuery(status)) {
        Settle(query, status, message, length);
    } else if (&sent == &query.tries.back()) {
        query.lastFailed = true;  // the next try goes now
        query.lastStatus = status;
    }
}

void OnSocketState(void* data, ares_socket_t socket, int readable, int writable)
{
    DnsChannelState& state = *static_cast<DnsChannelState*>(data);
    auto& watched = state.watched;
    for (auto it = watched.begin(); it != watched.end(); ++it) {
        if (it->fd == socket) {
            watched.erase(it);
            break;
        }
    }
    if (!readable && !writable)
        return;
    const short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    try {
        watched.push_back({socket, events, 0});
    } catch (const std::bad_alloc&) {
        state.outOfMemory = true;
    }
}

// c-ares's socket hooks, handed to the channel's DnsSockets.
DnsSockets& SocketsOf(void* data)
{
    return *static_cast<DnsSockets*>(data);
}
ares_socket_t OpenSocket(int family, int type, int protocol, void* data)
{
    const int socket = SocketsOf(data).Open(family, type, protocol);
    return socket < 0 ? ARES_SOCKET_BAD : socket;
}
int CloseSocket(ares_socket_t socket, void* data)
{
    return SocketsOf(data).Close(socket);
}
int ConnectSocket(ares_socket_t socket, const sockaddr* address, ares_socklen_t length, void* data)
{
    return SocketsOf(data).Connect(socket, address, length);
}
ares_ssize_t ReceiveFrom(ares_socket_t socket, void* buffer, std::size_t size, int flags, sockaddr* from,
                         ares_socklen_t* fromLength, void* data)
{
    return SocketsOf(data).Receive(socket, buffer, size, flags, from, fromLength);
}
ares_ssize_t SendVector(ares_socket_t socket, const iovec* parts, int count, void* data)
{
    return SocketsOf(data).Send(socket, parts, count);
}
const ares_socket_functions socketHooks = {OpenSocket, CloseSocket, ConnectSocket, ReceiveFrom, SendVector};

// The server as c-ares takes it; false for a link-local one without an interface to reach
// it on. The scope of a link-local one is kept for the sockets.
bool NodeOf(DnsChannelState& state, const NameServer& server, ares_addr_port_node& node)
{
    node = {};
    node.family = server.family;
    node.udp_port = node.tcp_port = server.port;
    if (server.family == AF_INET) {
        std::memcpy(&node.addr.addr4, server.bytes, 4);
        return true;
    }
    std::memcpy(&node.addr.addr6, server.bytes, 16);
    in6_addr address;
    std::memcpy(&address, server.bytes, 16);
    const std::uint32_t scope = ScopeIndex(server, if_nametoindex);
    if (IN6_IS_ADDR_LINKLOCAL(&address) && scope == 0)
        return false;
    if (scope != 0)
        state.sockets.SetScope(server.bytes, scope);
    return true;
}

// Every setting c-ares would otherwise read from resolv.conf, the environment or the host
// name is given, so it reads none of them (c-ares 1.18 reads resolv.conf unless lookups,
// servers, domains, sortlist, ndots, timeout and tries are all set). Each server has a
// channel of its own, which sends each query once: the tries are timed here, as glibc
// times them, for c-ares would double each round's wait.
bool OpenChannel(DnsChannelState& state, const ResolverConfig& config)
{
    static const int libraryReady = ares_library_init(ARES_LIB_INIT_ALL);
    if (libraryReady != ARES_SUCCESS)
        return false;
    ares_options options{};
    // One socket per server for the whole attempt: the address lookups follow the SRV answer.
    options.flags = ARES_FLAG_STAYOPEN | (config.useVc ? ARES_FLAG_USEVC : 0);
    // A try stays open as long as any query may wait: its answer, however late, is taken.
    options.timeout = static_cast<int>(SilentServersWait(config).count());
    options.tries = 1;
    options.ndots = 1;  // only ares_search would use it, and nothing here searches through c-ares
    options.sock_state_cb = OnSocketState;
    options.sock_state_cb_data = &state;
    // Only DNS: without a lookup order c-ares reads nsswitch.conf and host.conf as well.
    char dnsOnly[] = "b";
    options.lookups = dnsOnly;
    std::vector<char*> domains;  // c-ares copies them
    for (const std::string& domain : config.searchDomains)
        domains.push_back(const_cast<char*>(domain.c_str()));
    options.domains = domains.data();
    options.ndomains = static_cast<int>(domains.size());
    // No servers and no sortlist yet: each channel's server, with its port, follows.
    const int optionMask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                           ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS | ARES_OPT_SERVERS |
                           ARES_OPT_SORTLIST | ARES_OPT_NOROTATE;
    bool anyUsable = false;
    for (const NameServer& server : config.servers) {
        ares_channel& channel = state.channels.emplace_back(nullptr);
        ares_addr_port_node node;
        if (!NodeOf(state, server, node))
            continue;
        if (ares_init_options(&channel, &options, optionMask) != ARES_SUCCESS) {
            channel = nullptr;
            return false;
        }
        ares_set_socket_functions(channel, &socketHooks, &state.sockets);
        if (ares_set_servers_ports(channel, &node) != ARES_SUCCESS)
            return false;
        anyUsable = true;
    }
    return anyUsable;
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

}  // namespace

DnsChannel::DnsChannel() : state_(std::make_unique<DnsChannelState>()) {}

DnsChannel::~DnsChannel() = default;

bool DnsChannel::Open(const ResolverConfig& config, Trace* trace, Tally* tally)
{
    DnsChannelState& state = *state_;
    state.config = config;
    state.trace = trace;
    state.tally = tally;
    state.sockets.SetTrace(trace);
    state.sockets.SetTally(tally);
    const bool usable = OpenChannel(state, config);
    TRACE_EVENT(trace, "resolver").Add("servers", Joined(config.servers, NameServerText))
        .Add("search", Joined(config.searchDomains, [](const std::string& domain) { return domain; }))
        .Add("timeout", config.timeoutSeconds).Add("attempts", config.attempts)
        .Add("use-vc", config.useVc ? "yes" : "no").Add("rotate", config.rotate ? "yes" : "no")
        .Add("usable", usable ? "yes" : "no");
    for (const PassedOverLine& passed : config.passedOver)
        TRACE_EVENT(trace, "nameserver-passed-over").Add("line", passed.line).Add("why", passed.why);
    return usable;
}

namespace {

// The copies left behind, which still serve their tries, then each server's channel.
template <typename Call>
void ForEachChannel(DnsChannelState& state, Call call)
{
    for (ares_channel copy : state.older)
        call(copy);
    for (ares_channel channel : state.channels)
        if (channel != nullptr)
            call(channel);
}

void Ask(DnsChannelState& state, Try& sent)
{
    const Lookup& lookup = sent.query->lookup;
    sent.streamsClosedAtStart = state.sockets.StreamsClosed();
    state.sockets.SetTry(sent.number);
    ares_query(state.channels[sent.server], AresQueryText(lookup.name).c_str(), dnsClassIn, lookup.type, OnTryAnswer,
               &sent);
}

// The next of glibc's tries of a query, sent now; its wait ends that long after from.
void SendTry(DnsChannelState& state, PendingQuery& query, Clock::time_point from)
{
    const ResolverTry& next = query.schedule[query.tries.size()];
    Try& sent = query.tries.emplace_back();
    sent.query = &query;
    sent.number = query.tries.size();
    sent.server = next.server;
    query.tryEnds = from + next.wait;
    query.lastFailed = false;
    if (state.channels[next.server] != nullptr) {
        Ask(state, sent);
        return;
    }
    // No interface to reach it on: glibc's connect fails, and it goes on at once.
    const NameServer& server = state.config.servers[next.server];
    TRACE_EVENT(state.trace, "dns-not-sent").Add("server", NameServerText(server))
        .Add("try", static_cast<long long>(sent.number)).Add("why", "no-interface");
    if (state.tally != nullptr) {
        DnsServer peer;
        peer.address.family = server.family;
        std::memcpy(peer.address.bytes, server.bytes, sizeof peer.address.bytes);
        peer.port = server.port;
        state.tally->DnsNotSent(peer, ENETUNREACH);
    }
    query.lastFailed = true;
    query.lastStatus = ARES_ECONNREFUSED;
}

// Each pending query's next try, sent when the last one's wait is over or it failed; a
// query whose last try is over ends, unanswered.
void SendDueTries(DnsChannelState& state)
{
    for (PendingQuery& query : state.queries) {
        while (!query.lookup.done) {
            const Clock::time_point now = Clock::now();
            if (!query.lastFailed && now < query.tryEnds)
                break;
            if (query.tries.size() == query.schedule.size()) {
                TRACE_EVENT(state.trace, "dns-wait-ended").Add("name", DottedName(query.lookup.name))
                    .Add("type", DnsTypeText(query.lookup.type)).Add("tries", static_cast<long long>(query.tries.size()))
                    .Ms("ms", now - query.askedAt);
                Settle(query, query.lastFailed ? query.lastStatus : ARES_ETIMEOUT, nullptr, 0);
                break;
            }
            const bool late = now - query.tryEnds > lateWake;
            SendTry(state, query, query.lastFailed || late ? now : query.tryEnds);
        }
    }
}

// Moves a server's new tries to a fresh copy of its channel, leaving the current one to
// serve what is pending on it.
bool CopyChannel(DnsChannelState& state, std::size_t server)
{
    ares_channel fresh = nullptr;
    if (state.older.size() >= mostFreshCopies || ares_dup(&fresh, state.channels[server]) != ARES_SUCCESS)
        return false;
    state.older.push_back(state.channels[server]);
    state.channels[server] = fresh;
    return true;
}

// The tries a closed stream ended, asked again on a fresh copy of their server's channel;
// when none can be made, they end as they ended.
void AskAgain(DnsChannelState& state)
{
    std::vector<Try*> tries;
    tries.swap(state.toAskAgain);
    std::vector<std::size_t> copied;  // the servers whose channel was copied now
    for (Try* sent : tries) {
        sent->askedAgain = true;
        PendingQuery& query = *sent->query;
        if (query.lookup.done)
            continue;
        bool fresh = std::find(copied.begin(), copied.end(), sent->server) != copied.end();
        if (!fresh && CopyChannel(state, sent->server)) {
            copied.push_back(sent->server);
            fresh = true;
        }
        if (fresh) {
            TRACE_EVENT(state.trace, "dns-asked-again").Add("name", DottedName(query.lookup.name))
                .Add("type", DnsTypeText(query.lookup.type)).Add("try", static_cast<long long>(sent->number));
            Ask(state, *sent);
        } else if (sent == &query.tries.back()) {
            query.lastFailed = true;
            query.lastStatus = ARES_ECONNREFUSED;
        }
    }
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

void DnsChannel::SetFreeDescriptor(std::function<bool()> free)
{
    state_->sockets.SetFreeDescriptor(std::move(free));
}

namespace {

// Starts a query whose tries begin at this server of the configuration, timed from at.
Lookup& StartQuery(DnsChannelState& state, const DnsName& name, std::uint16_t type, std::size_t firstServer,
                   Clock::time_point at)
{
    PendingQuery& query = state.queries.emplace_back();
    query.state = &state;
    query.askedAt = at;
    query.lookup.name = name;
    query.lookup.type = type;
    TRACE_EVENT(state.trace, "dns-query").Add("name", DottedName(name)).Add("type", DnsTypeText(type));
    const auto holdsNul = [](const std::string& label) { return label.find('\0') != std::string::npos; };
    if (std::any_of(name.labels.begin(), name.labels.end(), holdsNul)) {
        // c-ares takes the name as a C string: it would ask for another name.
        query.lookup.done = true;
        query.lookup.outcome = DnsOutcome::noRecords;
        TraceAnswer(state.trace, query);
        return query.lookup;
    }
    const DnsSockets& sockets = state.sockets;
    query.failuresAtStart = sockets.FailuresTo(name, type);
    query.withoutDescriptorAtStart = sockets.SocketsWithoutDescriptor();
    query.schedule = ResolverTries(state.config, firstServer);
    SendTry(state, query, query.askedAt);
    SendDueTries(state);  // the first try may have failed at once
    if (state.outOfMemory)
        throw std::bad_alloc();  // c-ares may end a try it could not start at once
    return query.lookup;
}

}  // namespace

Lookup& DnsChannel::Query(const DnsName& name, std::uint16_t type)
{
    return StartQuery(*state_, name, type, FirstServer(state_->config), Clock::now());
}

std::array<Lookup*, 2> DnsChannel::QueryAddresses(const DnsName& name)
{
    const std::size_t first = FirstServer(state_->config);
    const Clock::time_point at = Clock::now();
    Lookup* a = &StartQuery(*state_, name, dnsType::a, first, at);
    return {a, &StartQuery(*state_, name, dnsType::aaaa, first, at)};
}

void DnsChannel::CancelAll()
{
    DnsChannelState& state = *state_;
    for (PendingQuery& query : state.queries) {
        if (query.lookup.done)
            continue;
        TRACE_EVENT(state.trace, "dns-wait-cut").Add("name", DottedName(query.lookup.name))
            .Add("type", DnsTypeText(query.lookup.type));
        Settle(query, ARES_ECANCELLED, nullptr, 0);
    }
    ForEachChannel(state, ares_cancel);  // the tries still open: their queries have ended
}

void DnsChannel::Watch(std::vector<pollfd>& sockets, Clock::time_point now, std::chrono::milliseconds& wait)
{
    DnsChannelState& state = *state_;
    ForEachChannel(state, [&](ares_channel channel) {
        timeval limit{};
        if (const timeval* next = ares_timeout(channel, nullptr, &limit))
            wait = std::min(wait, std::chrono::milliseconds(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000));
    });
    for (const PendingQuery& query : state.queries)
        if (!query.lookup.done)
            wait = std::min(wait, query.lastFailed ? std::chrono::milliseconds(0)
                                                   : std::chrono::ceil<std::chrono::milliseconds>(query.tryEnds - now));
    if (!state.sockets.StreamsWithResponses().empty() || !state.sockets.SocketsRefused().empty())
        wait = std::chrono::milliseconds(0);
    sockets.insert(sockets.end(), state.watched.begin(), state.watched.end());
}

// Each channel takes what is for its own sockets, and ignores the rest.
bool DnsChannel::Serve(const pollfd* sockets, std::size_t count)
{
    DnsChannelState& state = *state_;
    const auto process = [&](ares_socket_t readable, ares_socket_t writable) {
        ForEachChannel(state, [&](ares_channel channel) { ares_process_fd(channel, readable, writable); });
    };
    bool served = false;
    for (std::size_t i = 0; i < count; ++i) {
        const short events = sockets[i].revents;
        if (events == 0)
            continue;
        process((events & (POLLIN | POLLERR | POLLHUP)) ? sockets[i].fd : ARES_SOCKET_BAD,
                (events & POLLOUT) ? sockets[i].fd : ARES_SOCKET_BAD);
        served = true;
    }
    if (!served)
        process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
    // A refusal met at a send: c-ares learns it at its read, for every query there. One it
    // does not read has no query there: it is forgotten, or every wait would be 0 ms.
    for (int socket : state.sockets.SocketsRefused())
        process(socket, ARES_SOCKET_BAD);
    state.sockets.ForgetRefusals();
    // c-ares reads a stream's message in two reads, each after poll found the socket
    // readable; responses already taken from the socket are handed on here, round after
    // round while c-ares takes them. What it does not take is dropped.
    for (;;) {
        const std::vector<int> pending = state.sockets.StreamsWithResponses();
        if (pending.empty())
            break;
        const std::uint64_t before = state.sockets.StreamBytesTaken();
        for (int socket : pending)
            process(socket, ARES_SOCKET_BAD);
        if (state.sockets.StreamBytesTaken() == before) {
            state.sockets.DropUntaken();
            break;
        }
    }
    if (!state.toAskAgain.empty())
        AskAgain(state);
    SendDueTries(state);
    if (state.outOfMemory || state.sockets.OutOfMemory())
        throw std::bad_alloc();
    return false;
}
