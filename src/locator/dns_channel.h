// The attempt's DNS: a c-ares channel for each server of the resolver configuration its
// caller read, each query's tries on glibc's schedule, what each query ended in, and their
// sockets (dns_sockets, one reader for all) as one group of the attempt's wait. c-ares
// itself is seen only by dns_channel.cpp.
#pragma once

#include "dns_answer.h"
#include "event_loop.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
    DnsAnswer answer;
};

struct DnsChannelState;  // c-ares's channels and what their callbacks need
struct ResolverConfig;
class Tally;
class Trace;

class DnsChannel : public SocketGroup {
public:
    DnsChannel();
    ~DnsChannel() override;
    DnsChannel(const DnsChannel&) = delete;
    DnsChannel& operator=(const DnsChannel&) = delete;

    // Opens the channel on this configuration, and nothing else: c-ares reads no file and
    // no environment. False when there is none to use: c-ares cannot start, or no
    // configured server can be used (a link-local one names no interface). The
    // configuration taken is told to trace (none: untraced), and from then on each query
    // asked, ended or cut, each try sent, each message handed on or dropped, and each try
    // asked again.
    // Each datagram sent, not sent, refused or answered, each try left silent, and each let go
    // waiting when the channel ends or its queries are cut, is noted to tally (none: untallied).
    bool Open(const ResolverConfig& config, Trace* trace = nullptr, Tally* tally = nullptr);

    // What frees a descriptor held elsewhere (true when it did), tried before a socket is
    // given up for want of one.
    void SetFreeDescriptor(std::function<bool()> free);

    // Starts a query of class IN; the lookup it fills in lives as long as the channel. Its
    // datagrams are glibc's (ResolverTries), each try sent when the last one's wait ends or
    // at once when that one failed; it ends with an answer to any of its tries, or
    // unanswered when the last try's wait is over. A try that c-ares ends because a server
    // closed a TCP connection (c-ares 1.18 then ends every query to that server, over UDP
    // too) is asked once more, on a fresh copy of that server's channel. A name c-ares cannot
    // spell (a label holding a zero byte) is not asked: its lookup ends at once, without
    // records.
    Lookup& Query(const DnsName& name, std::uint16_t type);
    // A name's A and AAAA queries as glibc's getaddrinfo asks them, in one res_send: each
    // try of the two to the same server at the same time, and with `rotate` the pair takes
    // one step of the rotation, as one query does.
    std::array<Lookup*, 2> QueryAddresses(const DnsName& name);
    // Ends every query still pending, each told as cut; they end cutAtBound.
    void CancelAll();

    void Watch(std::vector<pollfd>& sockets, Clock::time_point now, std::chrono::milliseconds& wait) override;
    bool Serve(const pollfd* sockets, std::size_t count) override;  // never the answer itself

private:
    std::unique_ptr<DnsChannelState> state_;
};
