// The attempt's DNS, sent and read by the project itself: each query's tries on glibc's
// schedule (dns_schedule), over one connected UDP socket per server of the resolver
// configuration its caller read, and over a TCP stream to that server where `use-vc` says so
// or an answer came truncated; what each query ended in; and their sockets as one group of
// the attempt's wait.
#pragma once

#include "dns_answer.h"
#include "event_loop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Reads taken from one socket in one call at the most: a server that floods it with what is
// dropped cannot keep the attempt from looking at its clock.
constexpr int dnsReadsPerCall = 16;

// How one DNS query ended. Running out of memory is no outcome: Query and Serve throw
// std::bad_alloc, as every other part of an attempt does.
enum class DnsOutcome {
    answered,       // records, or at least an answer section, for the name and type asked
    nameError,      // NXDOMAIN
    noRecords,      // the name exists, without records of that type
    serverFailure,  // a server answered with SERVFAIL, REFUSED or the like
    noServer,       // no server answered its tries: silent or unreachable
    noDescriptors,  // no server could be asked: no descriptor was left for a socket
    cutAtBound,     // ended before its tries were over: the attempt was done with it
};

// The outcome as the trace spells it: "answered", "name-error", "no-records",
// "server-failure", "no-server", "no-descriptors", "cut-at-bound".
const char* DnsOutcomeText(DnsOutcome outcome);

// One query: what was asked, and once done, how it ended.
struct Lookup {
    DnsName name;
    std::uint16_t type = 0;
    bool done = false;
    DnsOutcome outcome = DnsOutcome::noServer;
    // The rcode of the last response taken for it, whichever try it answered; 0 (NOERROR)
    // while none came, as glibc's res_query leaves its answer's header.
    std::uint8_t lastRcode = 0;
    DnsAnswer answer;
};

struct DnsChannelState;  // the servers, the queries and their schedule
struct ResolverConfig;
struct Random;
class Tally;
class Trace;

class DnsChannel : public SocketGroup {
public:
    DnsChannel();
    ~DnsChannel() override;
    DnsChannel(const DnsChannel&) = delete;
    DnsChannel& operator=(const DnsChannel&) = delete;

    // Takes this configuration; no socket is opened until a server is asked. False when no
    // configured server can be used (a link-local one whose interfaceIndex is 0). The
    // configuration taken is told to trace (none: untraced), and from then on each query
    // asked, ended or cut, each try sent, each message taken or dropped, and each try
    // asked again.
    // Each datagram sent, not sent, refused or answered, each try left silent, and each let go
    // waiting when the channel ends or its queries are cut, is noted to tally (none: untallied).
    bool Open(const ResolverConfig& config, Trace* trace = nullptr, Tally* tally = nullptr);

    // Where the message IDs are drawn from: the attempt's random source (by default one of
    // the channel's own).
    void SetRandom(Random& random);

    // What frees a descriptor held elsewhere (true when it did), tried before a socket is
    // given up for want of one.
    void SetFreeDescriptor(std::function<bool()> free);

    // Starts a query of class IN; the lookup it fills in lives as long as the channel. Its
    // datagrams are glibc's (ResolverTries), all with one message ID as glibc's res_send
    // sends them, each try sent when the last one's wait ends or at once when that one
    // failed; it ends with an answer to any of its tries, or unanswered when the last try's
    // wait is over. A truncated answer asks the same server again over TCP, with the same
    // ID, and the rest of that round's tries go over TCP too, the later rounds dropped, as
    // glibc's res_send goes on; a try whose stream closes before its answer is asked once
    // more on a fresh stream.
    Lookup& Query(const DnsName& name, std::uint16_t type);
    // A name's address queries as glibc's getaddrinfo asks them, in one res_send: A and
    // AAAA, each try of the two to the same server at the same time, and with `rotate` the
    // pair takes one step of the rotation, as one query does. With `single-request` each
    // try's AAAA goes only once the A has its answer, then at once, to the server that gave
    // it, with what is left of that try's wait (with `single-request-reopen` from a new
    // socket); the AAAA of a try whose A got none is never sent, and it ends with the A
    // when the A's tries are over unanswered. With `no-aaaa`, the A alone.
    std::vector<Lookup*> QueryAddresses(const DnsName& name);
    // Ends every query still pending, each told as cut; they end cutAtBound.
    void CancelAll();

    void Watch(std::vector<pollfd>& sockets, Clock::time_point now, std::chrono::milliseconds& wait) override;
    // Reads what came, then sends what is due, both on one reading of the clock; never the
    // answer itself.
    bool Serve(const pollfd* sockets, std::size_t count, Clock::time_point now) override;

private:
    std::unique_ptr<DnsChannelState> state_;
};
