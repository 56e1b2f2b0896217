/*
 * Turns trace events and the run's tally into single lines of key=value text and appends them to a
 * descriptor. An event takes its prefix (process id, wall clock, time since the attempt or the run
 * began) when it is built, gathers pairs as they are added, and is written by its destructor, so a
 * line goes out when the statement or scope holding the event ends. Values pass through one
 * escaping routine, which keeps spaces, quotes and line ends out of the line. The text functions
 * for addresses, durations, errnos and fates supply those values, and the run summary combines
 * them with the tally's counts and percentiles.
 */
#include "trace.h"

#include "dns_answer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

// TraceEscape, appended to text: a line is built without a string for each value.
void AppendEscaped(std::string& text, std::string_view bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xE9 would be negative: it would be taken for one
        // below 0x20, and its shift would give a negative index into hex.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte <= 0x20 || byte >= 0x7F || byte == '=' || byte == '"') {
            // The array has no terminating zero, so its size is passed to append. '=' is 0x3D, so
            // it becomes \x3D.
            const char escaped[] = {'\\', 'x', hex[byte >> 4], hex[byte & 0xF]};
            text.append(escaped, sizeof escaped);
        } else {
            text += c;
        }
    }
}

}  // namespace

std::string TraceEscape(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    AppendEscaped(text, bytes);
    return text;
}

std::string AddressesText(const std::vector<IpAddress>& addresses)
{
    std::string text;
    for (const IpAddress& address : addresses)
        text += (text.empty() ? "" : ",") + AddressText(address);
    return text;
}

std::string MillisecondsText(Clock::duration duration)
{
    // The cast drops any part below a microsecond. The sign is printed apart from the number,
    // because -500 microseconds divided by 1000 is 0 and would lose it: the text is "-0.500".
    const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    char text[32];
    std::snprintf(text, sizeof text, "%s%lld.%03lld", micros < 0 ? "-" : "", (micros < 0 ? -micros : micros) / 1000,
                  (micros < 0 ? -micros : micros) % 1000);
    return text;
}

std::string ErrnoName(int error)
{
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : "errno-" + std::to_string(error);
}

std::string_view WithoutBackslashes(std::string_view name)
{
    // substr shortens its range to the name's length, so an empty or one-character name passes
    // unchanged. The result is a view into the caller's characters and must not outlive them.
    if (name.substr(0, 2) == "\\\\")
        name.remove_prefix(2);
    return name;
}

std::string DnsServerText(const DnsServer& server)
{
    return AddressText(server.address) + (server.port == 53 ? "" : "#" + std::to_string(server.port));
}

std::string FateText(const Fate& fate)
{
    // No case is a default, so a compiler can warn when a new Kind is not handled here. The "?"
    // after the switch is for a value that matches no enumerator.
    switch (fate.kind) {
    case Fate::Kind::refused:
        return "refused:" + ErrnoName(fate.number);
    case Fate::Kind::refusedLocally:
        return "refused-locally:" + ErrnoName(fate.number);
    case Fate::Kind::notSent:
        return "not-sent:" + ErrnoName(fate.number);
    case Fate::Kind::noSocket:
        return "no-socket:" + ErrnoName(fate.number);
    case Fate::Kind::silent:
        return "silent-after-" + std::to_string(fate.number);
    case Fate::Kind::closed:
        return "closed-after-" + std::to_string(fate.number);
    case Fate::Kind::noSuchDomain:
        return "no-such-domain";
    case Fate::Kind::otherDomain:
        return "other-domain";
    case Fate::Kind::notThePdc:
        return "not-the-pdc";
    }
    return "?";
}

std::string DnsFatesText(const Tally& tally)
{
    std::string text;
    for (const auto& [server, doings] : tally.DnsFates()) {
        // The counts are unsigned, so with more responses than messages sent a plain subtraction
        // would wrap to a huge number. Three sent and one response give silent-after-2; one sent
        // and two responses give 0.
        const std::uint64_t unanswered = doings.sent > doings.responses ? doings.sent - doings.responses : 0;
        // The first condition that holds decides, so a server that once answered with a failing
        // rcode and also left a message unanswered is listed by its rcode alone.
        const std::string fate = doings.refused != 0          ? "refused:" + ErrnoName(doings.refused)
                                 : doings.noInterface       ? std::string("no-interface")
                                 : doings.notSent != 0      ? "not-sent:" + ErrnoName(doings.notSent)
                                 : doings.failingRcode != 0 ? "rcode:" + RcodeText(static_cast<std::uint8_t>(doings.failingRcode))
                                 : unanswered > 0           ? "silent-after-" + std::to_string(unanswered)
                                                            : std::string("answered");
        text += (text.empty() ? "" : ",") + fate + "@" + DnsServerText(server);
    }
    return text;
}

std::string FatesText(const Tally& tally, Tally::Of of)
{
    std::string text;
    for (const auto& [address, fate] : tally.Fates(of))
        text += (text.empty() ? "" : ",") + FateText(fate) + "@" + AddressText(address);
    return text;
}

// Success gives a descriptor the caller owns until it hands it to a Trace. An error result is
// negative, which a Trace takes as off.
int OpenTraceFile(const char* path)
{
    // Not blocking while it opens: a FIFO that nobody reads fails at once (ENXIO) instead of
    // holding the first lookup for ever. Blocking again after, so that no line is lost to a
    // full pipe such as /dev/stderr.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0)
        return -errno;
    // F_SETFL replaces the status flags as a whole, so they are read first; otherwise clearing
    // O_NONBLOCK would clear O_APPEND too.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Trace::Trace(int fd) : fd_(fd), pid_(static_cast<long>(getpid())) {}

Trace::~Trace()
{
    if (fd_ >= 0)
        close(fd_);
}

// Until the first call, events carry attempt 0 and count their time from the start of the run.
void Trace::BeginAttempt(unsigned long number)
{
    attempt_ = number;
    attemptStart_ = Clock::now();
}

void Trace::Write(const std::string& line) const
{
    // One write per line, so that lines of processes appending to one file do not mix.
    while (write(fd_, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

// Whether the event is live is settled here, once. With the trace off no clock is read and the
// line stays empty. The microseconds are padded with zeros to six digits: 4210000 ns must read
// .004210, not .4210.
Trace::Event::Event(Trace& trace, std::string_view name, bool ofRun) : trace_(trace), live_(trace.on())
{
    if (!live_)
        return;
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    char prefix[96];
    if (ofRun)
        std::snprintf(prefix, sizeof prefix, "[%ld] %lld.%06ld run +%s ms ", trace_.pid_,
                      static_cast<long long>(wall.tv_sec), wall.tv_nsec / 1000,
                      MillisecondsText(Clock::now() - trace_.runStart_).c_str());
    else
        std::snprintf(prefix, sizeof prefix, "[%ld] %lld.%06ld attempt %lu +%s ms ", trace_.pid_,
                      static_cast<long long>(wall.tv_sec), wall.tv_nsec / 1000, trace_.attempt_,
                      MillisecondsText(Clock::now() - trace_.attemptStart_).c_str());
    line_.reserve(256);  // most lines fit: one allocation a line
    line_ = prefix;
    AppendEscaped(line_, name);
}

// A moved-from event is no longer live, so a line is written once, by its last holder. The trace
// must outlive its events, since the write goes through a reference to it.
Trace::Event::~Event()
{
    if (!live_)
        return;
    // Out of memory the line is let go: an attempt's status must not be lost to its trace.
    try {
        // Appending may allocate, and an exception leaving a destructor would end the program.
        line_ += '\n';
        trace_.Write(line_);
    } catch (const std::bad_alloc&) {
    }
}

// The value is escaped but the key is not, so keys must be plain words without spaces or '='.
Trace::Event& Trace::Event::Add(std::string_view key, std::string_view value)
{
    if (!live_)
        return *this;
    line_ += ' ';
    line_ += key;
    line_ += '=';
    AppendEscaped(line_, value);
    return *this;
}

// The duration is formatted before Add looks at live_, so this costs something even on an event
// that is off; TRACE_EVENT avoids that by not evaluating the chain at all.
Trace::Event& Trace::Event::Ms(std::string_view key, Clock::duration duration)
{
    return Add(key, MillisecondsText(duration));
}

Trace::Event& Trace::Event::AddList(std::string_view key, const std::vector<std::string>& values)
{
    if (!live_)
        return *this;
    std::string list;
    for (const std::string& value : values) {
        if (!list.empty())
            list += ',';
        // TraceEscape leaves commas alone, so they are replaced after it; done before, the
        // backslash of \x2C would itself be doubled. The values "a,b" and "c" give a\x2Cb,c.
        for (const char c : TraceEscape(value))
            list += c == ',' ? std::string("\\x2C") : std::string(1, c);
    }
    line_ += ' ';
    line_ += key;
    line_ += '=';
    // Appended as it is, because its parts are already escaped and Add would escape their
    // backslashes again.
    line_ += list;
    return *this;
}

Trace::Event& Trace::Event::Add(std::string_view key, long long number)
{
    return Add(key, std::to_string(number));
}

namespace {

// Counts by errno as "ENAME:N,...", in the order of the values.
std::string ErrnoCountsText(const std::map<int, std::uint64_t>& counts)
{
    std::string text;
    for (const auto& [error, count] : counts)
        text += (text.empty() ? "" : ",") + ErrnoName(error) + ":" + std::to_string(count);
    return text;
}

long long Total(const std::map<int, std::uint64_t>& counts)
{
    long long total = 0;
    for (const auto& [key, count] : counts)
        total += static_cast<long long>(count);
    return total;
}

long long Number(std::uint64_t count)
{
    return static_cast<long long>(count);
}

// What every peer's line tells: the datagrams sent and not, the refusals, the replies.
void AddExchanges(Trace::Event& event, const PeerTally& peer)
{
    // Totals are written even when 0, but a breakdown by errno only when it has entries: refused=3
    // refused-errors=ECONNREFUSED:2,EHOSTUNREACH:1.
    event.Add("sent", Number(peer.sent)).Add("not-sent", Total(peer.notSent))
        .AddIf("not-sent-errors", ErrnoCountsText(peer.notSent)).Add("refused", Total(peer.refused))
        .AddIf("refused-errors", ErrnoCountsText(peer.refused)).Add("replies", Number(peer.replies));
}

// The medians of the replies' times, when any reply came.
void AddMedians(Trace::Event& event, const PeerTally& peer, bool sinceFirst)
{
    // Percentile must not be asked of an empty histogram. The histogram's own count is tested
    // rather than the replies, since a DNS response can be noted without a time.
    if (sinceFirst && peer.sinceFirst.Count() > 0)
        event.Ms("median-first", peer.sinceFirst.Percentile(50));
    if (peer.sinceLast.Count() > 0)
        event.Ms("median-last", peer.sinceLast.Percentile(50));
}

}  // namespace

void TraceRunSummary(Trace& trace, const Tally& tally)
{
    const TimeHistogram& times = tally.AttemptTimes();
    // Without attempts there are no percentiles to ask for, so only the count is written. It is
    // 0LL because a plain 0 could equally convert to a null const char*, leaving the call to Add
    // ambiguous.
    if (times.Count() == 0)
        trace.StartOfRun("run-summary").Add("attempts", 0LL);
    else
        trace.StartOfRun("run-summary").Add("attempts", Number(times.Count())).Ms("min", times.Min())
            .Ms("median", times.Percentile(50)).Ms("p90", times.Percentile(90)).Ms("p99", times.Percentile(99))
            .Ms("max", times.Max());
    for (const auto& [status, counted] : tally.ByStatus())
        trace.StartOfRun("run-status").Add("status", status).Add("status-name", counted.name)
            .Add("attempts", Number(counted.attempts));
    for (const auto& [address, peer] : tally.Controllers()) {
        // A named event, so that the helpers can add to the same line; it is written at the end of
        // each pass of the loop.
        Trace::Event event = trace.StartOfRun("run-controller");
        event.Add("address", address).Add("pings", Number(peer.asked)).Add("no-socket", Number(peer.noSocket));
        AddExchanges(event, peer);
        event.Add("ignored", Number(peer.ignored)).Add("attempts-answered", Number(peer.answered))
            .Add("silent", Number(peer.unanswered)).Add("closed", Number(peer.closed));
        AddMedians(event, peer, true);
    }
    for (const auto& [server, peer] : tally.DnsServers()) {
        Trace::Event event = trace.StartOfRun("run-dns-server");
        event.Add("server", DnsServerText(server));
        AddExchanges(event, peer);
        std::string rcodes;
        for (const auto& [rcode, count] : peer.rcodes)
            rcodes += (rcodes.empty() ? "" : ",") + RcodeText(static_cast<std::uint8_t>(rcode)) + ":" +
                      std::to_string(count);
        event.AddIf("rcodes", rcodes).Add("dropped", Number(peer.ignored)).Add("silent", Number(peer.unanswered))
            .Add("abandoned", Number(peer.abandoned));
        // DNS lines carry only the median since the last send, as the tally is given a single time
        // for a DNS response.
        AddMedians(event, peer, false);
    }
    for (const auto& [server, peer] : tally.NameServers()) {
        Trace::Event event = trace.StartOfRun("run-name-server");
        event.Add("server", server).Add("queries", Number(peer.asked)).Add("no-socket", Number(peer.noSocket));
        AddExchanges(event, peer);
        event.Add("silent", Number(peer.unanswered));
        AddMedians(event, peer, true);
    }
}
