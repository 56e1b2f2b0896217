#include "dns_channel.h"

#include "resolver_config.h"

#include <algorithm>
#include <ares.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

struct PendingQuery {
    Lookup lookup;
    DnsName name;
    std::uint16_t type = 0;
    DnsChannelState* state = nullptr;
    std::uint64_t readsAtStart = 0;
    std::uint64_t streamsClosedAtStart = 0;
    bool askedAgain = false;
};

// Fresh copies of the channel made for queries that a closed stream ended, at the most.
constexpr std::size_t mostChannels = 4;

// A TCP connection of the channel, read through here so that only responses reach c-ares:
// whole messages, each after its two-byte length (RFC 1035 4.2.2), are taken from the
// socket, and those with QR set are handed on.
struct Stream {
    int socket = -1;
    std::vector<std::uint8_t> received;  // bytes read, not yet a whole message
    std::vector<std::uint8_t> ready;     // whole responses, with their lengths, for c-ares
    std::size_t handedOn = 0;            // of ready
    bool ended = false;                  // the server closed it, or reading failed
    int error = 0;
};

}  // namespace

struct DnsChannelState {
    ares_channel channel = nullptr;  // where new queries go
    std::vector<ares_channel> older;  // copies left behind, still serving their queries
    std::vector<pollfd> sockets;      // what c-ares wants watched, on every copy
    std::uint64_t datagramsRead = 0;  // answers read by any of the channel's sockets
    bool outOfMemory = false;
    bool descriptorsRanOut = false;
    std::deque<Stream> streams;  // the channel's TCP connections
    std::uint64_t streamsClosed = 0;
    std::vector<PendingQuery*> toAskAgain;
    std::vector<std::pair<in6_addr, std::uint32_t>> scopes;  // of link-local servers
    std::vector<std::string> searchDomains;
    std::deque<PendingQuery> queries;  // stable addresses for the callbacks
    Clock::duration queryLimit = std::chrono::seconds(10);

    ~DnsChannelState()
    {
        // Ends what is pending; the queries are still alive.
        if (channel != nullptr)
            ares_destroy(channel);
        for (ares_channel copy : older)
            ares_destroy(copy);
    }
};

namespace {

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
    PendingQuery& query = *static_cast<PendingQuery*>(argument);
    DnsChannelState& state = *query.state;
    if (status == ARES_ECONNREFUSED && state.streamsClosed > query.streamsClosedAtStart && !query.askedAgain) {
        try {
            state.toAskAgain.push_back(&query);
            return;
        } catch (const std::bad_alloc&) {
            state.outOfMemory = true;
        }
    }
    Lookup& lookup = query.lookup;
    lookup.done = true;
    lookup.outcome = OutcomeOf(status, state.datagramsRead > query.readsAtStart);
    if (lookup.outcome == DnsOutcome::noServer && state.descriptorsRanOut)
        lookup.outcome = DnsOutcome::noDescriptors;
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
    DnsChannelState& state = *static_cast<DnsChannelState*>(data);
    auto& sockets = state.sockets;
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
        state.outOfMemory = true;
    }
}

// The channel's socket calls, as the system's own, but counting what the servers send.
// c-ares leaves the configuration of sockets it did not open itself to their opener.
ares_socket_t OpenSocket(int family, int type, int protocol, void* data)
{
    DnsChannelState& state = *static_cast<DnsChannelState*>(data);
    const int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE))
        state.descriptorsRanOut = true;
    if (fd >= 0 && type == SOCK_STREAM) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        try {
            state.streams.emplace_back().socket = fd;
        } catch (const std::bad_alloc&) {
            close(fd);
            state.outOfMemory = true;
            return ARES_SOCKET_BAD;
        }
    }
    return fd;
}
int CloseSocket(ares_socket_t socket, void* data)
{
    DnsChannelState& state = *static_cast<DnsChannelState*>(data);
    const auto stream = std::find_if(state.streams.begin(), state.streams.end(),
                                     [&](const Stream& s) { return s.socket == socket; });
    if (stream != state.streams.end()) {
        state.streams.erase(stream);
        ++state.streamsClosed;
    }
    return close(socket);
}
// c-ares 1.18 keeps no scope for an IPv6 server: a link-local server gets its own here.
int ConnectSocket(ares_socket_t socket, const sockaddr* address, ares_socklen_t length, void* data)
{
    if (address->sa_family != AF_INET6 || length < sizeof(sockaddr_in6))
        return connect(socket, address, length);
    sockaddr_in6 server;
    std::memcpy(&server, address, sizeof server);
    for (const auto& [bytes, scope] : static_cast<DnsChannelState*>(data)->scopes)
        if (server.sin6_scope_id == 0 && std::memcmp(&bytes, &server.sin6_addr, sizeof bytes) == 0)
            server.sin6_scope_id = scope;
    return connect(socket, reinterpret_cast<const sockaddr*>(&server), sizeof server);
}
// Reads taken from one socket in one call at the most: a server that floods it with what is
// dropped here cannot keep the attempt from looking at its clock.
constexpr int readsPerCall = 16;

// What c-ares may be handed: a message with a whole header and QR set.
bool IsResponse(const std::uint8_t* message, std::size_t size)
{
    const auto header = ReadDnsHeader(message, size);
    return header && header->response;
}

// Moves the whole messages among the received bytes to ready, or drops them if they are
// queries.
void TakeMessages(DnsChannelState& state, Stream& stream)
{
    std::size_t at = 0;
    while (stream.received.size() - at >= 2) {
        const std::size_t length = static_cast<std::size_t>(stream.received[at] << 8 | stream.received[at + 1]);
        if (stream.received.size() - at - 2 < length)
            break;
        const auto begin = stream.received.begin() + static_cast<std::ptrdiff_t>(at);
        if (IsResponse(stream.received.data() + at + 2, length)) {
            stream.ready.insert(stream.ready.end(), begin, begin + static_cast<std::ptrdiff_t>(2 + length));
            ++state.datagramsRead;
        }
        at += 2 + length;
    }
    stream.received.erase(stream.received.begin(), stream.received.begin() + static_cast<std::ptrdiff_t>(at));
}

ssize_t ReceiveFromStream(DnsChannelState& state, Stream& stream, void* buffer, std::size_t size)
{
    for (int read = 0; read < readsPerCall && stream.handedOn == stream.ready.size() && !stream.ended; ++read) {
        std::uint8_t chunk[4096];
        const ssize_t got = recv(stream.socket, chunk, sizeof chunk, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        if (got <= 0) {
            stream.ended = true;
            stream.error = got < 0 ? errno : 0;
            break;
        }
        stream.ready.erase(stream.ready.begin(), stream.ready.end());
        stream.handedOn = 0;
        stream.received.insert(stream.received.end(), chunk, chunk + got);
        TakeMessages(state, stream);
    }
    if (stream.handedOn < stream.ready.size()) {
        const std::size_t count = std::min(size, stream.ready.size() - stream.handedOn);
        std::memcpy(buffer, stream.ready.data() + stream.handedOn, count);
        stream.handedOn += count;
        return static_cast<ssize_t>(count);
    }
    if (stream.ended) {
        errno = stream.error;
        return stream.error == 0 ? 0 : -1;
    }
    errno = EAGAIN;
    return -1;
}

// Counts the answers read, and drops messages that are not responses (QR clear, RFC 1035
// 4.1.1): c-ares 1.18 would take an echo of its own query as the answer.
ares_ssize_t ReceiveFrom(ares_socket_t socket, void* buffer, std::size_t size, int flags,
                         sockaddr* from, ares_socklen_t* fromLength, void* data)
{
    DnsChannelState& state = *static_cast<DnsChannelState*>(data);
    const auto stream = std::find_if(state.streams.begin(), state.streams.end(),
                                     [&](const Stream& s) { return s.socket == socket; });
    if (stream != state.streams.end()) {
        try {
            return ReceiveFromStream(state, *stream, buffer, size);
        } catch (const std::bad_alloc&) {
            state.outOfMemory = true;
            errno = ENOMEM;
            return -1;
        }
    }
    for (int read = 0; read < readsPerCall; ++read) {
        const ares_socklen_t offered = fromLength != nullptr ? *fromLength : 0;
        const ssize_t got = recvfrom(socket, buffer, size, flags, from, fromLength);
        if (got <= 0)
            return got;
        if (IsResponse(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(got))) {
            ++state.datagramsRead;
            return got;
        }
        if (fromLength != nullptr)
            *fromLength = offered;
    }
    errno = EAGAIN;  // the rest waits for the next wake
    return -1;
}

// Whether a stream holds responses that c-ares has not read yet: its socket may not be
// readable any more, so c-ares must be told to read.
std::vector<int> StreamsWithResponses(const DnsChannelState& state)
{
    std::vector<int> sockets;
    for (const Stream& stream : state.streams)
        if (stream.handedOn < stream.ready.size())
            sockets.push_back(stream.socket);
    return sockets;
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

// The interface index of a nameserver line's %scope, as glibc reads it: an interface name,
// else a number; 0 for none.
std::uint32_t ScopeIndex(const std::string& scope)
{
    if (scope.empty())
        return 0;
    if (const unsigned index = if_nametoindex(scope.c_str()))
        return index;
    char* end = nullptr;
    const unsigned long number = std::strtoul(scope.c_str(), &end, 10);
    return *end == '\0' ? static_cast<std::uint32_t>(number) : 0;
}

// The servers of the configuration as c-ares takes them, and the scopes of link-local ones.
bool UseServers(DnsChannelState& state, const ResolverConfig& config)
{
    std::vector<ares_addr_port_node> nodes;
    for (const NameServer& server : config.servers) {
        ares_addr_port_node node{};
        node.family = server.family;
        node.udp_port = server.port;
        node.tcp_port = server.port;
        if (server.family == AF_INET) {
            std::memcpy(&node.addr.addr4, server.bytes, 4);
        } else {
            std::memcpy(&node.addr.addr6, server.bytes, 16);
            in6_addr address;
            std::memcpy(&address, server.bytes, 16);
            if (IN6_IS_ADDR_LINKLOCAL(&address)) {
                const std::uint32_t scope = ScopeIndex(server.scope);
                if (scope == 0)
                    continue;  // no interface to reach it on
                state.scopes.emplace_back(address, scope);
            }
        }
        nodes.push_back(node);
    }
    if (nodes.empty())
        return false;
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i)
        nodes[i].next = &nodes[i + 1];
    return ares_set_servers_ports(state.channel, nodes.data()) == ARES_SUCCESS;
}

}  // namespace

DnsChannel::DnsChannel() : state_(std::make_unique<DnsChannelState>()) {}

DnsChannel::~DnsChannel() = default;

// c-ares reads the search list and `rotate`; the time-outs, `use-vc` and the servers come
// from the project's own reading, as glibc takes them.
bool DnsChannel::Open(const ResolverConfig& config)
{
    static const int libraryReady = ares_library_init(ARES_LIB_INIT_ALL);
    if (libraryReady != ARES_SUCCESS)
        return false;
    DnsChannelState& state = *state_;
    const int servers = static_cast<int>(std::max<std::size_t>(config.servers.size(), 1));
    state.queryLimit = std::chrono::seconds(GlibcQueryTime(config.timeoutSeconds, config.attempts, servers));
    ares_options options{};
    // One socket per server for the whole attempt: the address lookups follow the SRV answer.
    options.flags = ARES_FLAG_STAYOPEN | (config.useVc ? ARES_FLAG_USEVC : 0);
    options.timeout = config.timeoutSeconds * 1000;
    options.tries = config.attempts;
    options.sock_state_cb = OnSocketState;
    options.sock_state_cb_data = &state;
    // Only DNS: without a lookup order c-ares reads nsswitch.conf and host.conf as well.
    char dnsOnly[] = "b";
    options.lookups = dnsOnly;
    const int optionMask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB |
                           ARES_OPT_LOOKUPS;
    if (ares_init_options(&state.channel, &options, optionMask) != ARES_SUCCESS) {
        state.channel = nullptr;
        return false;
    }
    ares_set_socket_functions(state.channel, &countingSockets, &state);
    if (!UseServers(state, config))
        return false;

    ares_options saved{};
    int savedMask = 0;
    if (ares_save_options(state.channel, &saved, &savedMask) == ARES_SUCCESS) {
        for (int i = 0; i < saved.ndomains; ++i)
            state.searchDomains.emplace_back(saved.domains[i]);
        ares_destroy_options(&saved);
    }
    return true;
}

namespace {

// The copies left behind, which still serve their queries, then the current channel.
template <typename Call>
void ForEachChannel(DnsChannelState& state, Call call)
{
    for (ares_channel copy : state.older)
        call(copy);
    call(state.channel);
}

void Ask(DnsChannelState& state, PendingQuery& query)
{
    query.readsAtStart = state.datagramsRead;
    query.streamsClosedAtStart = state.streamsClosed;
    ares_query(state.channel, AresQueryText(query.name).c_str(), dnsClassIn, query.type, OnAnswer, &query);
}

// Moves new queries to a fresh copy of the channel, leaving the current one to serve what
// is pending on it.
bool CopyChannel(DnsChannelState& state)
{
    ares_channel fresh = nullptr;
    if (state.older.size() + 1 >= mostChannels || ares_dup(&fresh, state.channel) != ARES_SUCCESS)
        return false;
    state.older.push_back(state.channel);
    state.channel = fresh;
    return true;
}

// The queries a closed stream ended, asked again on a fresh copy; when none can be made,
// they end as they ended.
void AskAgain(DnsChannelState& state)
{
    std::vector<PendingQuery*> queries;
    queries.swap(state.toAskAgain);
    const bool copied = CopyChannel(state);
    for (PendingQuery* query : queries) {
        query->askedAgain = true;
        if (copied) {
            Ask(state, *query);
        } else {
            query->lookup.done = true;
            query->lookup.outcome = DnsOutcome::noServer;
        }
    }
}

}  // namespace

Lookup& DnsChannel::Query(const DnsName& name, std::uint16_t type)
{
    DnsChannelState& state = *state_;
    PendingQuery& query = state.queries.emplace_back();
    query.state = &state;
    query.name = name;
    query.type = type;
    const auto holdsNul = [](const std::string& label) { return label.find('\0') != std::string::npos; };
    if (std::any_of(name.labels.begin(), name.labels.end(), holdsNul)) {
        // c-ares takes the name as a C string: it would ask for another name.
        query.lookup.done = true;
        query.lookup.outcome = DnsOutcome::noRecords;
        return query.lookup;
    }
    Ask(state, query);
    return query.lookup;
}

void DnsChannel::CancelAll()
{
    ForEachChannel(*state_, ares_cancel);  // each callback reports no server answering
}

const std::vector<std::string>& DnsChannel::SearchDomains() const
{
    return state_->searchDomains;
}

Clock::duration DnsChannel::QueryLimit() const
{
    return state_->queryLimit;
}

void DnsChannel::Watch(std::vector<pollfd>& sockets, std::chrono::milliseconds& wait)
{
    DnsChannelState& state = *state_;
    ForEachChannel(state, [&](ares_channel channel) {
        timeval limit{};
        if (const timeval* next = ares_timeout(channel, nullptr, &limit))
            wait = std::min(wait, std::chrono::milliseconds(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000));
    });
    if (!StreamsWithResponses(state).empty())
        wait = std::chrono::milliseconds(0);
    sockets.insert(sockets.end(), state.sockets.begin(), state.sockets.end());
}

// Each copy of the channel takes what is for its own sockets, and ignores the rest.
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
    // c-ares reads a stream's message in two reads, each after poll found the socket
    // readable; responses already taken from the socket are handed on here, round after
    // round while c-ares takes them. What it does not take is dropped.
    for (;;) {
        const std::vector<int> pending = StreamsWithResponses(state);
        if (pending.empty())
            break;
        std::size_t before = 0, after = 0;
        for (const Stream& stream : state.streams)
            before += stream.handedOn;
        for (int socket : pending)
            process(socket, ARES_SOCKET_BAD);
        for (const Stream& stream : state.streams)
            after += stream.handedOn;
        if (after == before) {
            for (Stream& stream : state.streams)
                stream.handedOn = stream.ready.size();
            break;
        }
    }
    if (!state.toAskAgain.empty())
        AskAgain(state);
    if (state.outOfMemory)
        throw std::bad_alloc();
    return false;
}
