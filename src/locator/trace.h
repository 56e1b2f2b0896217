// The trace of an administrator's asking (BRELVIX_TRACE): one line per event of an attempt,
// appended to a file the top opened. The exchanges and the policy write to it through the
// attempt's configuration; nothing is formatted unless it is on.
#pragma once

#include "event_loop.h"
#include "ip_address.h"
#include "tally.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// bytes fit for a line of the trace: every byte outside printable ASCII, the space among
// them, and '=' and '"' as \xHH, and '\' as "\\", so that no value can end a line, hide a
// key, break a logfmt reader's pair or send a terminal an escape.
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

// A DNS server as the trace shows it: its address, with "#PORT" when not 53.
std::string DnsServerText(const DnsServer& server);

// A fate as the end line lists it: "refused:ECONNREFUSED", "not-sent:EPERM",
// "no-socket:EMFILE", "silent-after-3", "closed-after-2", "no-such-domain", "other-domain",
// "not-the-pdc".
std::string FateText(const Fate& fate);
// This attempt's fates of the controllers or name servers, as "FATE@ADDRESS,...", in the
// order they were met: a pair of the line holds one '=' only.
std::string FatesText(const Tally& tally, Tally::Of of);
// Each DNS server's fate in this attempt, as "FATE@SERVER,..." in the order they were first
// asked: refused:ERRNO when the kernel refused a message to it, else no-interface when it is
// link-local on no interface, else not-sent:ERRNO when a message to it could not be sent
// (the kernel would not take it, or no socket for it), else rcode:NAME when it answered with
// a failure, else silent-after-N when N of the messages sent to it got no response, else
// answered. A fault met here, at this computer, comes before what the server did.
std::string DnsFatesText(const Tally& tally);

// The descriptor the trace goes to, opened for appending (made 0600 when missing); -errno
// when it cannot be opened.
int OpenTraceFile(const char* path);

class Trace {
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
        Event(Event&& other) noexcept : trace_(other.trace_), line_(std::move(other.line_)), live_(other.live_)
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

    private:
        Trace& trace_;
        std::string line_;
        bool live_;  // written when it ends: false once moved from, or with the trace off
    };
    Event Start(std::string_view name) { return Event(*this, name); }
    Event StartOfRun(std::string_view name) { return Event(*this, name, true); }

private:
    void Write(const std::string& line) const;

    int fd_;
    // Asked once: the tool never forks, so the process a trace was opened in writes all its
    // lines.
    long pid_;
    unsigned long attempt_ = 0;
    Clock::time_point runStart_ = Clock::now();
    Clock::time_point attemptStart_ = runStart_;
};

// The run's last lines, from its tally: the attempts, in time and by status (statusName names
// each status value), and what each controller address, DNS server and NetBIOS name server
// was sent and gave back.
void TraceRunSummary(Trace& trace, const Tally& tally);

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
