// When each DNS query of an attempt sends its tries and gives up, on glibc's schedule
// (ResolverTries), as a value on a clock its caller gives: no sockets, no reading of the
// clock. The DNS channel sends what Take says is due and tells it what came of each try.
#pragma once

#include "event_loop.h"
#include "resolver_config.h"

#include <cstddef>
#include <optional>
#include <vector>

// What is due for one query: its next try, to a server (its place in the configuration), or
// its end, every try's wait being over.
struct DnsDue {
    enum class What { send, giveUp } what = What::send;
    std::size_t query = 0;
    std::size_t number = 0;  // the try, from 1 (send)
    std::size_t server = 0;  // (send)
};

// A try sent: to which server, and when.
struct DnsTrySent {
    std::size_t server = 0;
    Clock::time_point at;
};

class DnsSchedule {
public:
    // A query whose tries are these, the first due at at; its number, from 0.
    std::size_t Add(std::vector<ResolverTry> tries, Clock::time_point at);
    // A query whose tries wait on another's answer (glibc's single-request: a name's AAAA
    // goes only once its A is answered): nothing is due for it until Release.
    std::size_t AddHeld(std::vector<ResolverTry> tries);
    // Try number of a held query is due at at, its wait ending at until (what is left of the
    // wait of the try it waited on); its later tries follow on their own waits. The tries
    // before it are never sent.
    void Release(std::size_t query, std::size_t number, Clock::time_point at, Clock::time_point until);

    // The first thing due at now, taken: a try is sent at now (its wait then runs from now,
    // or from when the last one's wait ended where that was only just before), a query
    // given up is over. Empty when nothing is due.
    std::optional<DnsDue> Take(Clock::time_point now);

    // When the next thing falls due; the end of time when nothing will.
    Clock::time_point NextDue() const;
    // When the wait of the query's latest try ends.
    Clock::time_point WaitEnd(std::size_t query) const { return queries_[query].due; }

    // Try number of query got nowhere (not sent, refused, or answered SERVFAIL, REFUSED or
    // NOTIMP): when it is the query's latest, the next is due at once; an earlier try's
    // failure changes nothing, as the latest still waits.
    void TryFailed(std::size_t query, std::size_t number);
    // The server refused (an ICMP error on its socket, met at a send or a read): every
    // query whose latest try went there moves on at once.
    void ServerRefused(std::size_t server);
    // The query's tries after the round of try number are dropped: glibc's res_send, once a
    // truncated answer has moved it to TCP, asks each server at most once more.
    void EndWithRound(std::size_t query, std::size_t number);
    // The query is over (answered, or cut): nothing more is due for it.
    void End(std::size_t query);

    bool Over(std::size_t query) const { return queries_[query].over; }
    const std::vector<DnsTrySent>& Sent(std::size_t query) const { return queries_[query].sent; }

private:
    struct Query {
        std::vector<ResolverTry> tries;
        std::size_t next = 0;  // the tries taken, sent or skipped
        std::vector<DnsTrySent> sent;
        Clock::time_point due;  // of the next try; then when the latest try's wait ends
        std::optional<Clock::time_point> releasedUntil;  // the wait's end of a released try
        bool latestFailed = false;
        bool held = false;
        bool over = false;
    };
    std::vector<Query> queries_;
};
