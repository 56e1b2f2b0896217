// The DNS channel's sockets, as c-ares opens, connects, reads and writes them through its
// socket hooks: the system's own calls, but with only whole responses handed to c-ares (TCP
// streams are read and framed here, messages with QR clear dropped), a link-local server
// reached on its interface, at most a few reads in one call, and an account of what the
// servers refused and what failed, kept by question so that each query's end can be told
// apart from the others'. Knows nothing of c-ares itself: dns_channel.cpp adapts it.
#pragma once

#include "dns_name.h"
#include "event_loop.h"
#include "tally.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

// Reads taken from one socket in one call at the most: a server that floods it with what is
// dropped here cannot keep the attempt from looking at its clock.
constexpr int dnsReadsPerCall = 16;

class Tally;
class Trace;

class DnsSockets {
public:
    // The trace each message sent, handed on and dropped is told to; none: untraced.
    void SetTrace(Trace* trace) { trace_ = trace; }
    // The tally each message sent, not sent, refused, answered, dropped, left silent or
    // abandoned is noted to, by its server; none: untallied.
    void SetTally(Tally* tally) { tally_ = tally; }

    // What frees a descriptor held elsewhere, when a socket finds none left: true when it
    // freed one, and the socket is tried again.
    void SetFreeDescriptor(std::function<bool()> free) { freeDescriptor_ = std::move(free); }

    // The try (from 1) of its query that the next message ID not sent before belongs to, for
    // the trace: every send of that ID, over UDP or TCP, tells it.
    void SetTry(std::size_t number) { nextTry_ = number; }

    // The query of this name and type has ended: what was kept of the messages sent for it
    // is dropped, so that a later response with one of their IDs is charged to nothing. Each
    // of them that got no response and met no refusal is told: silent, or, when the query was
    // let go because the attempt was over (abandoned), the last of them as abandoned.
    void Settled(const DnsName& name, std::uint16_t type, bool abandoned = false);

    // A link-local server at these 16 bytes is connected to on this interface.
    void SetScope(const std::uint8_t* address, std::uint32_t interfaceIndex);

    // The hooks, as the system calls: -1 with errno set on failure. Receive gives only
    // responses, and fails with EAGAIN where it dropped all it read.
    int Open(int family, int type, int protocol);
    int Close(int socket);
    int Connect(int socket, const sockaddr* address, socklen_t length);
    ssize_t Receive(int socket, void* buffer, std::size_t size, int flags, sockaddr* from, socklen_t* fromLength);
    ssize_t Send(int socket, const iovec* parts, int count);

    // The streams holding responses already read from their socket that c-ares has not
    // taken: their sockets may not be readable any more, so c-ares must be told to read.
    std::vector<int> StreamsWithResponses() const;
    // The bytes of responses c-ares has taken from streams, so far; what it leaves is
    // dropped by DropUntaken.
    std::uint64_t StreamBytesTaken() const { return streamBytesTaken_; }
    void DropUntaken();
    // The datagram sockets whose refusal (an ICMP error for an earlier datagram, reported to
    // a later send) c-ares has not been told yet: its next read of the socket fails with it,
    // so that every query waiting there moves on at once, as glibc's does; c-ares must be
    // told to read them.
    std::vector<int> SocketsRefused() const;
    void ForgetRefusals() { refusedBySocket_.clear(); }

    // Responses read that refuse the question (name and type, case aside), with a message ID
    // it was sent with, so far: SERVFAIL, NOTIMP or REFUSED, after which c-ares 1.18 moves on
    // and at the end reports what it reports when nothing listens.
    std::uint64_t FailuresTo(const DnsName& name, std::uint16_t type) const;
    // Sockets that could not be opened for want of a descriptor, so far.
    std::uint64_t SocketsWithoutDescriptor() const { return socketsWithoutDescriptor_; }
    // TCP streams closed, so far.
    std::uint64_t StreamsClosed() const { return streamsClosed_; }
    // Whether a hook ran out of memory (and failed its call for it).
    bool OutOfMemory() const { return outOfMemory_; }

private:
    // A TCP connection: bytes read that are not a whole message yet, whole responses with
    // their two-byte lengths (RFC 1035 4.2.2) for c-ares, and what was sent of a query.
    struct Stream {
        int socket = -1;
        std::vector<std::uint8_t> received;
        std::vector<std::uint8_t> ready;
        std::size_t handedOn = 0;  // of ready
        std::vector<std::uint8_t> sent;
        bool ended = false;  // the server closed it, or reading failed
        int error = 0;
    };
    struct Scope {
        std::uint8_t address[16];
        std::uint32_t index;
    };

    Stream* StreamOf(int socket);
    std::string ServerOf(int socket) const;
    void TraceHandedOn(int socket, const std::uint8_t* message, std::size_t size) const;
    void TraceDropped(int socket, const std::uint8_t* message, std::size_t size) const;
    ssize_t ReceiveFromStream(Stream& stream, void* buffer, std::size_t size);
    void TakeMessages(Stream& stream);
    void NoteSent(int socket, const std::uint8_t* message, std::size_t size);
    void NoteResponse(int socket, const std::uint8_t* message, std::size_t size);

    std::deque<Stream> streams_;
    std::vector<Scope> scopes_;
    // A message sent and not yet settled: its question, when it was last sent and which try
    // it is (for the trace). Kept by server and message ID: each server has a c-ares channel
    // of its own, so one ID may be pending at two servers for two questions.
    struct Sent {
        std::string question;
        Clock::time_point at;
        std::size_t number = 0;
        bool heard = false;  // a response, or a refusal, came for it
        DnsServer peer;
    };
    using SentKey = std::pair<std::string, std::uint16_t>;
    Sent* SentOf(int socket, std::uint16_t id);
    const Sent* SentOf(int socket, std::uint16_t id) const;
    // The server a socket was connected to, as the tally keys it.
    DnsServer PeerOf(int socket) const;
    void NoteRefused(int socket, int error);

    std::map<SentKey, Sent> sent_;
    std::size_t nextTry_ = 1;
    std::map<int, std::string> serverBySocket_;  // where each socket was connected
    std::map<int, DnsServer> peerBySocket_;      // the same, typed
    std::map<int, int> refusedBySocket_;          // SocketsRefused, with the error
    Trace* trace_ = nullptr;
    Tally* tally_ = nullptr;
    std::function<bool()> freeDescriptor_;
    std::map<std::string, std::uint64_t> failuresByQuestion_;
    std::uint64_t streamBytesTaken_ = 0;
    std::uint64_t socketsWithoutDescriptor_ = 0;
    std::uint64_t streamsClosed_ = 0;
    bool outOfMemory_ = false;
};
