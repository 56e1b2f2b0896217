// The trace of an administrator's asking (BRELVIX_TRACE): one line per event of an attempt,
// appended to a file the top opened. The exchanges and the policy write to it through the
// attempt's configuration; nothing is formatted unless it is on.
#pragma once

#include "event_loop.h"
#include "ip_address.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// bytes fit for a line of the trace: every byte outside printable ASCII, the space among
// them, as \xHH and '\' as "\\", so that no value can end a line, hide a key or send a
// terminal an escape.
std::string TraceEscape(std::string_view bytes);

// Addresses as text, joined by ','.
std::string AddressesText(const std::vector<IpAddress>& addresses);

// A duration in milliseconds, to the microsecond: "12.345".
std::string MillisecondsText(Clock::duration duration);

// An errno value by its symbolic name, as grep finds it in the headers: "ECONNREFUSED";
// "errno-N" for a value the C library has no name for.
std::string ErrnoName(int error);

// A NetBIOS computer name as typed: without the leading "\\" the console shows.
std::string_view WithoutBackslashes(std::string_view name);

// The percent-th percentile of times by the nearest rank: the smallest time that at least
// percent of them do not exceed, so always one of the times themselves. times is sorted,
// not empty.
Clock::duration Percentile(const std::vector<Clock::duration>& times, int percent);

// The descriptor the trace goes to, opened for appending (made 0600 when missing); -errno
// when it cannot be opened.
int OpenTraceFile(const char* path);

class Trace {
    enum class Counted : std::uint8_t { none, pingSent, pingReply, pingRefused, dnsSent, dnsResponse, dnsRefused };

public:
    // Writes to fd, which the trace then owns; -1: off.
    explicit Trace(int fd);
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    bool on() const { return fd_ >= 0; }

    // The attempt the next events belong to, from now on.
    void BeginAttempt(unsigned long number);
    Clock::time_point AttemptStart() const { return attemptStart_; }

    // One event's line: its name, then each Add as " key=value" with the value escaped;
    // written whole, in one write, when the builder ends. A failing write is let pass.
    class Event {
    public:
        // An attempt's event, or with ofRun an event of the whole run (its start and summary).
        Event(Trace& trace, std::string_view name, bool ofRun = false);
        ~Event();
        Event(Event&& other) noexcept
            : trace_(other.trace_), line_(std::move(other.line_)), live_(other.live_), counted_(other.counted_),
              ofNameServer_(other.ofNameServer_), subject_(std::move(other.subject_)), ms_(other.ms_),
              fate_(std::move(other.fate_))
        {
            other.live_ = false;
        }
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;

        Event& Add(std::string_view key, std::string_view value);
        // The key only when value is not empty.
        Event& AddIf(std::string_view key, std::string_view value) { return value.empty() ? *this : Add(key, value); }
        Event& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
        Event& Add(std::string_view key, long long number);
        Event& Add(std::string_view key, const IpAddress& address) { return Add(key, AddressText(address)); }
        Event& Ms(std::string_view key, Clock::duration duration);
        // A list, each value escaped and a ',' within one written \x2C, joined by ','.
        Event& AddList(std::string_view key, const std::vector<std::string>& values);
        // What became of the event's address (a controller's; a name server's for an nbns-
        // event), for the end line of an attempt that fails: written nowhere else.
        Event& Fate(std::string fate);

    private:
        Trace& trace_;
        std::string line_;
        bool live_;  // written when it ends: false once moved from, or with the trace off
        // What the run's tally takes of the event: what it counts, the address or server it is
        // of, its ms.
        Counted counted_ = Counted::none;
        bool ofNameServer_ = false;
        std::string subject_;
        std::optional<Clock::duration> ms_;
        std::string fate_;
    };
    Event Start(std::string_view name) { return Event(*this, name); }
    Event StartOfRun(std::string_view name) { return Event(*this, name, true); }

    // What the run's events told, for its summary: each attempt's status and time (noted by
    // the platform, which knows the status), and per controller address and per DNS server the
    // datagrams sent to it, the replies it gave and their times, the refusals (counted as the
    // ping-, nbns- and dns- events are written).
    struct Exchanges {
        long long sent = 0;
        long long replies = 0;
        long long refused = 0;
        std::vector<Clock::duration> times;  // of the replies that tell theirs
    };
    struct Tally {
        std::vector<std::pair<long long, Clock::duration>> attempts;  // status, time
        std::map<std::string, Exchanges> controllers;                // by address
        std::map<std::string, Exchanges> dnsServers;                 // by server as traced
    };
    void NoteAttempt(long long status, Clock::duration time) { tally_.attempts.emplace_back(status, time); }

    // Each address's fate in this attempt, as "ADDRESS=FATE,..." in the order the addresses
    // met theirs (an address of two steps may have two); the controllers', or the NetBIOS
    // name servers'.
    std::string FatesText(bool ofNameServers) const;
    const Tally& RunTally() const { return tally_; }

    // What each DNS server did in this attempt, told by the DNS room as it happens: a try
    // sent to it, a response from it (rcodeName: a failing rcode's name, empty for an answer
    // that ends the query), a refusal the kernel reported (errnoName).
    void NoteDnsSent(std::string_view server);
    void NoteDnsResponse(std::string_view server, std::string_view rcodeName);
    void NoteDnsRefused(std::string_view server, std::string_view errnoName);
    // Each DNS server's fate in this attempt, in the order they were first asked, as
    // "SERVER=FATE,...": refused:ERRNO when the kernel refused a try to it, else rcode:NAME
    // when it answered with a failure, else silent-after-N when N of the tries sent to it
    // got no response, else answered.
    std::string DnsFatesText() const;

private:
    void Write(const std::string& line) const;
    static Counted CountedAs(std::string_view name);
    void Count(Counted kind, const std::string& subject, std::optional<Clock::duration> ms);

    int fd_;
    // Asked once: the tool never forks, so the process a trace was opened in writes all its
    // lines.
    long pid_;
    unsigned long attempt_ = 0;
    Clock::time_point runStart_ = Clock::now();
    Clock::time_point attemptStart_ = runStart_;
    Tally tally_;
    std::vector<std::pair<std::string, std::string>> fates_[2];  // controllers', name servers'
    struct DnsServerDoings {
        std::string server;
        long long sent = 0;
        long long responses = 0;
        std::string refused;  // the last refusal's errno name
        std::string rcode;    // the last failing rcode's name
    };
    DnsServerDoings& DoingsOf(std::string_view server);
    std::vector<DnsServerDoings> dnsServers_;  // of this attempt, in the order first asked
};

// Whether trace is given and on: the check before anything is formatted.
inline bool Tracing(const Trace* trace)
{
    return trace != nullptr && trace->on();
}

// One event as one statement, its values formatted only when the trace is on:
//     TRACE_EVENT(trace, "ping-sent").Add("address", address).Add("datagram", sends);
// The whole chain is the right operand of the conditional, so it is safe as the body of
// an if without braces.
struct TraceStatement {
    void operator&(const Trace::Event&) const {}
};
#define TRACE_EVENT(trace, name) !Tracing(trace) ? (void)0 : TraceStatement() & (trace)->Start(name)
