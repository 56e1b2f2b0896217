/*
 * Passes DNS messages between c-ares and the system's sockets and keeps an account of each by
 * server and by question. Connect files a socket's server under its descriptor, so it has to come
 * before Send, which enters each whole query in sent_ under that server and the message ID.
 * Receive finds the entry again by the response's ID, marks it heard and charges a failure to its
 * question. Settled closes the account: it removes the question's entries and reports those that
 * were never heard. Stream bytes go from received, once framed, to ready, and from there to the
 * caller.
 */
#include "dns_sockets.h"

#include "dns_answer.h"
#include "text/unicode.h"
#include "trace.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <unistd.h>

namespace {

// A question as the account keeps it: the labels with ASCII folded, each after its length,
// then the type.
std::string QuestionKey(const DnsName& name, std::uint16_t type)
{
    // The length before each label keeps different splits apart: labels "a", "b" and the single
    // label "ab" give different keys. Labels "DC", "com" with type 33 become 2 "dc" 3 "com" 0 33.
    std::string key;
    for (const std::string& label : name.labels) {
        key += static_cast<char>(label.size());
        for (const char byte : label)
            key += LowerAscii(byte);
    }
    key += static_cast<char>(type >> 8);
    key += static_cast<char>(type & 0xFF);
    return key;
}

// What c-ares may be handed: a message with a whole header and QR set (RFC 1035 4.1.1);
// c-ares 1.18 would take an echo of its own query as the answer.
bool IsResponse(const std::uint8_t* message, std::size_t size)
{
    // A message too short for a header gives false here, so code that runs after this test may use
    // the header without checking it again.
    const auto header = ReadDnsHeader(message, size);
    return header && header->response;
}

// The whole messages at the front of bytes framed as on a stream, each after its two-byte
// length: call(message, size) for each; the bytes they took.
template <typename Call>
std::size_t ForEachFramed(const std::vector<std::uint8_t>& bytes, Call call)
{
    // at never passes the end, so the unsigned subtractions cannot wrap. With the bytes 0 3 x x x
    // 0 5 x the first message takes 5 bytes; the second wants 5 where only 1 has come, so the loop
    // stops and returns 5, and the last 3 bytes stay for the next call.
    std::size_t at = 0;
    while (bytes.size() - at >= 2) {
        // The high byte comes first: 1 and 44 make 300.
        const std::size_t length = static_cast<std::size_t>(bytes[at] << 8 | bytes[at + 1]);
        if (bytes.size() - at - 2 < length)
            break;
        // The message is passed with its length in front, so a callback skips 2 bytes to reach the
        // header. The pointer leads into bytes, which the callback must therefore leave unchanged.
        call(bytes.data() + at, 2 + length);
        at += 2 + length;
    }
    return at;
}

// A server's address as the trace shows it, with its port when not 53.
std::string ServerText(const sockaddr* address, socklen_t length)
{
    // Stays "?" for another family or an address structure that is too short.
    char text[INET6_ADDRSTRLEN] = "?";
    std::uint16_t port = 53;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    // Port 5353 is shown as "#5353" after the address. This text is also half of the key in sent_,
    // so one address with two ports counts as two servers.
    return port == 53 ? std::string(text) : std::string(text) + "#" + std::to_string(port);
}

// The same server, typed.
DnsServer PeerText(const sockaddr* address, socklen_t length)
{
    // An address of another family, or one cut short, leaves the server as it was constructed.
    DnsServer server;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        server.address.family = AF_INET;
        std::memcpy(server.address.bytes, &in->sin_addr, 4);
        server.port = ntohs(in->sin_port);
    } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        server.address.family = AF_INET6;
        std::memcpy(server.address.bytes, &in6->sin6_addr, 16);
        server.port = ntohs(in6->sin6_port);
    }
    return server;
}

void Erase(std::vector<std::uint8_t>& bytes, std::size_t count)
{
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

void DnsSockets::SetScope(const std::uint8_t* address, std::uint32_t interfaceIndex)
{
    // Reads 16 bytes from address. Scopes are added and not replaced: when one address is given
    // twice, Connect uses the first nonzero index.
    Scope scope{};
    std::memcpy(scope.address, address, sizeof scope.address);
    scope.index = interfaceIndex;
    scopes_.push_back(scope);
}

DnsSockets::Stream* DnsSockets::StreamOf(int socket)
{
    // Only TCP sockets are in streams_, so a null result is how the other methods recognise a
    // datagram socket. The pointer survives a later Open, since a deque does not move its elements
    // when it grows at the end, but not a Close.
    const auto stream =
        std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.socket == socket; });
    return stream == streams_.end() ? nullptr : &*stream;
}

// c-ares leaves the configuration of sockets it did not open itself to their opener.
int DnsSockets::Open(int family, int type, int protocol)
{
    const int fd = OpenSocket(family, type, protocol, freeDescriptor_);
    // Reached only after OpenSocket has given up, so a socket that opened once a descriptor was
    // freed is not counted.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE))
        ++socketsWithoutDescriptor_;
    if (fd >= 0 && type == SOCK_STREAM) {
        // Without this the kernel may hold back a small query until earlier data is acknowledged.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        try {
            streams_.emplace_back().socket = fd;
        } catch (const std::bad_alloc&) {
            // close may change errno, so it comes before errno is set. The exception is turned
            // into a failed call here, since it must not travel through the C code of c-ares.
            close(fd);
            outOfMemory_ = true;
            errno = ENOMEM;
            return -1;
        }
    }
    return fd;
}

int DnsSockets::Close(int socket)
{
    // The kernel soon gives the same descriptor number to another socket, so everything kept under
    // it is removed before the close. The entries of sent_ stay: they are kept by server, and a
    // query may still be waiting after its socket is gone.
    const auto stream =
        std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.socket == socket; });
    if (stream != streams_.end()) {
        streams_.erase(stream);
        ++streamsClosed_;
    }
    serverBySocket_.erase(socket);
    peerBySocket_.erase(socket);
    refusedBySocket_.erase(socket);
    return close(socket);
}

// c-ares 1.18 keeps no scope for an IPv6 server: a link-local server gets its own here.
int DnsSockets::Connect(int socket, const sockaddr* address, socklen_t length)
{
    try {
        // Noted before connecting, so that a connect that fails still has a server to be reported
        // under.
        serverBySocket_[socket] = ServerText(address, length);
        peerBySocket_[socket] = PeerText(address, length);
    } catch (const std::bad_alloc&) {
        outOfMemory_ = true;
        errno = ENOMEM;
        return -1;
    }
    if (address->sa_family != AF_INET6 || length < sizeof(sockaddr_in6))
        return connect(socket, address, length);
    // The address belongs to the caller and is const, so the scope is filled in on a copy. A scope
    // the address already carries is kept.
    sockaddr_in6 server;
    std::memcpy(&server, address, sizeof server);
    for (const Scope& scope : scopes_)
        if (server.sin6_scope_id == 0 && std::memcmp(scope.address, &server.sin6_addr, 16) == 0)
            server.sin6_scope_id = scope.index;
    return connect(socket, reinterpret_cast<const sockaddr*>(&server), sizeof server);
}

std::string DnsSockets::ServerOf(int socket) const
{
    // Sockets that were never connected share the name "?", and with it one part of the key in
    // sent_.
    const auto server = serverBySocket_.find(socket);
    return server == serverBySocket_.end() ? "?" : server->second;
}

const DnsSockets::Sent* DnsSockets::SentOf(int socket, std::uint16_t id) const
{
    // Null when the ID was not sent to this server or its question has been settled.
    const auto sent = sent_.find(SentKey(ServerOf(socket), id));
    return sent == sent_.end() ? nullptr : &sent->second;
}

DnsSockets::Sent* DnsSockets::SentOf(int socket, std::uint16_t id)
{
    const auto sent = sent_.find(SentKey(ServerOf(socket), id));
    return sent == sent_.end() ? nullptr : &sent->second;
}

DnsServer DnsSockets::PeerOf(int socket) const
{
    const auto peer = peerBySocket_.find(socket);
    return peer == peerBySocket_.end() ? DnsServer{} : peer->second;
}

// A refusal met on a socket: noted, and every message waiting at its server heard, for the
// refusal ends each query waiting there.
void DnsSockets::NoteRefused(int socket, int error)
{
    // One refusal is tallied once, however many queries wait at the server. Marking them heard
    // keeps Settled from reporting the same queries as unanswered as well. This may change errno,
    // so callers save it first.
    if (tally_ != nullptr)
        tally_->DnsRefused(PeerOf(socket), error);
    const std::string server = ServerOf(socket);
    for (auto& [key, sent] : sent_)
        if (key.first == server)
            sent.heard = true;
}

// A message ID sent again to the same server (over TCP after a truncated answer) keeps its
// try.
void DnsSockets::NoteSent(int socket, const std::uint8_t* message, std::size_t size)
{
    // Counts each message that leaves, a repeated ID and a message without a whole header
    // included.
    if (tally_ != nullptr)
        tally_->DnsSent(PeerOf(socket));
    const auto header = ReadDnsHeader(message, size);
    if (!header) {
        TRACE_EVENT(trace_, "dns-sent").Add("server", ServerOf(socket))
            .Add("transport", StreamOf(socket) != nullptr ? "tcp" : "udp");
        return;
    }
    // try_emplace leaves an existing entry alone, so a repeated ID keeps its try and its heard
    // mark; only the peer, the time and the question are written again.
    Sent& sent = sent_.try_emplace(SentKey(ServerOf(socket), header->id)).first->second;
    sent.peer = PeerOf(socket);
    // Tries count from 1, so 0 marks an entry that was just made.
    if (sent.number == 0)
        sent.number = nextTry_;
    // Renewed at each send, so the time reported for a response runs from the latest one.
    sent.at = Clock::now();
    const auto query = ParseDnsMessage(message, size);
    // A query that cannot be parsed leaves the question as it was. While that is empty, no failure
    // can be charged to it.
    if (query && !query->questions.empty())
        sent.question = QuestionKey(query->questions[0].name, query->questions[0].type);
    TRACE_EVENT(trace_, "dns-sent").Add("server", ServerOf(socket))
        .Add("transport", StreamOf(socket) != nullptr ? "tcp" : "udp").Add("id", header->id)
        .Add("try", static_cast<long long>(sent.number));
}

// Works in two passes, because the highest try must be known before an entry can be judged.
// Suppose tries 1, 2 and 3 were sent and only 2 was heard: when abandoned, 1 is reported as
// unanswered and 3 as abandoned; otherwise both are unanswered.
void DnsSockets::Settled(const DnsName& name, std::uint16_t type, bool abandoned)
{
    const std::string question = QuestionKey(name, type);
    std::size_t last = 0;  // the try still waiting when the query was let go
    // Heard tries count too: if the last try was heard, an earlier silent one is still reported as
    // unanswered and not as abandoned.
    for (const auto& [key, sent] : sent_)
        if (sent.question == question)
            last = std::max(last, sent.number);
    for (auto sent = sent_.begin(); sent != sent_.end();) {
        if (sent->second.question != question) {
            ++sent;
            continue;
        }
        if (!sent->second.heard) {
            // Refers into the entry, so it may be used only until the erase below.
            const DnsServer& server = sent->second.peer;
            const bool letGo = abandoned && sent->second.number == last;
            if (Tracing(trace_))
                trace_->Start(letGo ? "dns-abandoned" : "dns-unanswered").Add("server", sent->first.first)
                    .Add("id", sent->first.second).Add("try", static_cast<long long>(sent->second.number))
                    .Add("name", DottedName(name)).Add("type", DnsTypeText(type));
            if (tally_ != nullptr && letGo)
                tally_->DnsAbandoned(server);
            else if (tally_ != nullptr)
                tally_->DnsUnanswered(server);
        }
        // Heard entries go as well, and erase returns the next one, so the walk goes on from a
        // valid iterator.
        sent = sent_.erase(sent);
    }
}

// A response handed on to c-ares, with the time since its ID was last sent to its server.
void DnsSockets::TraceHandedOn(int socket, const std::uint8_t* message, std::size_t size) const
{
    // The header is used unchecked: call this only with a message that IsResponse accepted.
    const auto header = ReadDnsHeader(message, size);
    // With no entry for the ID there is no send time, and the tally is told the response without a
    // duration.
    const Sent* sent = SentOf(socket, header->id);
    const std::optional<Clock::duration> took =
        sent != nullptr ? std::optional<Clock::duration>(Clock::now() - sent->at) : std::nullopt;
    if (tally_ != nullptr)
        tally_->DnsResponse(PeerOf(socket), header->rcode, took);
    if (!Tracing(trace_))
        return;
    Trace::Event event = trace_->Start("dns-response");
    event.Add("server", ServerOf(socket)).Add("id", header->id).Add("rcode", RcodeText(header->rcode))
        .Add("tc", header->truncated ? 1 : 0).Add("answers", header->answers);
    if (took)
        event.Ms("ms", *took);
}

// Meant for messages IsResponse turned down: if the header can be read, only a clear QR bit can
// have been the reason.
void DnsSockets::TraceDropped(int socket, const std::uint8_t* message, std::size_t size) const
{
    if (tally_ != nullptr)
        tally_->DnsDropped(PeerOf(socket));
    if (Tracing(trace_))
        trace_->Start("dns-dropped").Add("server", ServerOf(socket))
            .Add("why", ReadDnsHeader(message, size) ? "not-a-response" : "short-header")
            .Add("bytes", static_cast<long long>(size));
}

// Needs a message that passed IsResponse. Whatever its code, a response marks the query heard, so
// Settled will not call it silent.
void DnsSockets::NoteResponse(int socket, const std::uint8_t* message, std::size_t size)
{
    // Code 3, a name that does not exist, is left out: it is an answer and not a refusal to give
    // one.
    constexpr std::uint8_t serverFailure = 2, notImplemented = 4, refused = 5;
    const auto header = ReadDnsHeader(message, size);
    if (Sent* heard = SentOf(socket, header->id))
        heard->heard = true;
    if (header->rcode != serverFailure && header->rcode != notImplemented && header->rcode != refused)
        return;
    // Counted for each response: two servers that both fail the question add 2.
    if (const Sent* asked = SentOf(socket, header->id); asked != nullptr && !asked->question.empty())
        ++failuresByQuestion_[asked->question];
}

// Moves the whole messages among the received bytes to ready, or drops them if they are
// not responses.
void DnsSockets::TakeMessages(Stream& stream)
{
    // The length stays in front in ready, because the caller reads it as a TCP stream. A message
    // of 40 bytes is therefore stored as 42. A dropped message does not hold up those behind it.
    const std::size_t taken = ForEachFramed(stream.received, [&](const std::uint8_t* framed, std::size_t size) {
        if (!IsResponse(framed + 2, size - 2)) {
            TraceDropped(stream.socket, framed + 2, size - 2);
            return;
        }
        stream.ready.insert(stream.ready.end(), framed, framed + size);
        NoteResponse(stream.socket, framed + 2, size - 2);
        TraceHandedOn(stream.socket, framed + 2, size - 2);
    });
    // Done after the walk, since the callback was given pointers into received. A message that has
    // only partly arrived stays at the front.
    Erase(stream.received, taken);
}

ssize_t DnsSockets::ReceiveFromStream(Stream& stream, void* buffer, std::size_t size)
{
    // Reads only while there is nothing left to hand on, and stops once a response is ready. A
    // caller may take a message in pieces: 2 bytes of 42 leave handedOn at 2, and the next call
    // goes on from there without touching the socket.
    for (int read = 0; read < dnsReadsPerCall && stream.handedOn == stream.ready.size() && !stream.ended; ++read) {
        std::uint8_t chunk[4096];
        const ssize_t got = recv(stream.socket, chunk, sizeof chunk, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        if (got <= 0) {
            // The end is remembered, so later calls do not read again. Error 0 stands for an
            // orderly close by the server.
            stream.ended = true;
            stream.error = got < 0 ? errno : 0;
            if (Tracing(trace_)) {
                Trace::Event event = trace_->Start("dns-stream-closed");
                event.Add("server", ServerOf(stream.socket));
                if (stream.error != 0)
                    event.Add("error", ErrnoName(stream.error));
            }
            break;
        }
        // The loop's condition ensures that everything in ready was handed on or given up, so
        // nothing is lost.
        stream.ready.clear();
        stream.handedOn = 0;
        stream.received.insert(stream.received.end(), chunk, chunk + got);
        TakeMessages(stream);
    }
    // Comes before the test for the end, so responses that arrived ahead of a close are still
    // delivered.
    if (stream.handedOn < stream.ready.size()) {
        const std::size_t count = std::min(size, stream.ready.size() - stream.handedOn);
        std::memcpy(buffer, stream.ready.data() + stream.handedOn, count);
        stream.handedOn += count;
        streamBytesTaken_ += count;
        return static_cast<ssize_t>(count);
    }
    if (stream.ended) {
        errno = stream.error;
        return stream.error == 0 ? 0 : -1;
    }
    // The stream is open, but nothing was there to read, or the reads allowed in one call brought
    // no whole response.
    errno = EAGAIN;
    return -1;
}

ssize_t DnsSockets::Receive(int socket, void* buffer, std::size_t size, int flags, sockaddr* from,
                            socklen_t* fromLength)
{
    try {
        if (Stream* stream = StreamOf(socket))
            return ReceiveFromStream(*stream, buffer, size);
        if (const auto refused = refusedBySocket_.find(socket); refused != refusedBySocket_.end()) {
            // Reported once and ahead of any waiting datagram, which the next call reads.
            errno = refused->second;  // traced as it was met, at the send
            refusedBySocket_.erase(refused);
            return -1;
        }
        for (int read = 0; read < dnsReadsPerCall; ++read) {
            // recvfrom replaces the length with that of the address it wrote. Without putting it
            // back after a drop, room for 128 bytes could shrink to the 16 of an IPv4 address, and
            // a longer one would then be cut.
            const socklen_t offered = fromLength != nullptr ? *fromLength : 0;
            const ssize_t got = recvfrom(socket, buffer, size, flags, from, fromLength);
            if (got < 0 && IsRefusal(errno)) {
                // Tracing and tallying may change errno, which the caller needs to see.
                const int error = errno;
                TRACE_EVENT(trace_, "dns-refused").Add("server", ServerOf(socket)).Add("error", ErrnoName(error));
                NoteRefused(socket, error);
                errno = error;
            }
            if (got <= 0)
                return got;
            const auto* message = static_cast<const std::uint8_t*>(buffer);
            if (IsResponse(message, static_cast<std::size_t>(got))) {
                NoteResponse(socket, message, static_cast<std::size_t>(got));
                TraceHandedOn(socket, message, static_cast<std::size_t>(got));
                return got;
            }
            TraceDropped(socket, message, static_cast<std::size_t>(got));
            if (fromLength != nullptr)
                *fromLength = offered;
        }
    } catch (const std::bad_alloc&) {
        outOfMemory_ = true;
        errno = ENOMEM;
        return -1;
    }
    errno = EAGAIN;  // the rest waits for the next wake
    return -1;
}

// The queries, noted by their message IDs as they leave: a datagram is one whole message,
// a stream's bytes are framed.
ssize_t DnsSockets::Send(int socket, const iovec* parts, int count)
{
    const ssize_t sent = writev(socket, parts, count);
    // Saved at once, since the tracing below may overwrite it.
    const int error = errno;
    if (sent < 0 && IsRefusal(error)) {
        // The server refused: the datagrams sent to it before this one wait in vain too.
        TRACE_EVENT(trace_, "dns-refused").Add("server", ServerOf(socket)).Add("error", ErrnoName(error));
        NoteRefused(socket, error);
        // Streams are left out, as Receive looks here for datagram sockets only.
        if (StreamOf(socket) == nullptr)
            refusedBySocket_[socket] = error;
    } else if (sent < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
        TRACE_EVENT(trace_, "dns-not-sent").Add("server", ServerOf(socket)).Add("error", ErrnoName(error));
        if (tally_ != nullptr)
            tally_->DnsNotSent(PeerOf(socket), error);
    }
    errno = error;
    if (sent <= 0)
        return sent;
    try {
        std::vector<std::uint8_t> bytes;
        const auto total = static_cast<std::size_t>(sent);
        // Collects just what the kernel took: with parts of 2 and 40 bytes and 30 sent, it copies
        // 2 and then 28.
        for (int i = 0; i < count && bytes.size() < total; ++i) {
            const auto* base = static_cast<const std::uint8_t*>(parts[i].iov_base);
            bytes.insert(bytes.end(), base, base + std::min(parts[i].iov_len, total - bytes.size()));
        }
        if (Stream* stream = StreamOf(socket)) {
            // A query may leave in several writes. After 30 of its 42 bytes nothing is noted; once
            // the other 12 have gone the frame is whole and NoteSent sees it.
            stream->sent.insert(stream->sent.end(), bytes.begin(), bytes.end());
            Erase(stream->sent, ForEachFramed(stream->sent, [&](const std::uint8_t* framed, std::size_t size) {
                      NoteSent(socket, framed + 2, size - 2);
                  }));
        } else {
            NoteSent(socket, bytes.data(), bytes.size());
        }
    } catch (const std::bad_alloc&) {
        outOfMemory_ = true;  // sent all the same
    }
    return sent;
}

std::vector<int> DnsSockets::SocketsRefused() const
{
    // A list of its own, so that the caller can read these sockets while walking it, though each
    // read removes an entry from refusedBySocket_.
    std::vector<int> sockets;
    for (const auto& [socket, error] : refusedBySocket_)
        sockets.push_back(socket);
    return sockets;
}

std::vector<int> DnsSockets::StreamsWithResponses() const
{
    std::vector<int> sockets;
    for (const Stream& stream : streams_)
        if (stream.handedOn < stream.ready.size())
            sockets.push_back(stream.socket);
    return sockets;
}

// Marks the bytes as handed on without adding them to streamBytesTaken_. A partial message in
// received is kept, or the framing of what follows would be lost.
void DnsSockets::DropUntaken()
{
    for (Stream& stream : streams_)
        stream.handedOn = stream.ready.size();
}

// The count never goes down, not even when the question is settled, so the failures of one query
// are the difference between two readings.
std::uint64_t DnsSockets::FailuresTo(const DnsName& name, std::uint16_t type) const
{
    const auto found = failuresByQuestion_.find(QuestionKey(name, type));
    return found == failuresByQuestion_.end() ? 0 : found->second;
}
