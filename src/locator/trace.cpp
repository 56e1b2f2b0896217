#include "trace.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

// TraceEscape, appended to text: a line is built without a string for each value.
void AppendEscaped(std::string& text, std::string_view bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte <= 0x20 || byte >= 0x7F) {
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
    if (name.substr(0, 2) == "\\\\")
        name.remove_prefix(2);
    return name;
}

Clock::duration Percentile(const std::vector<Clock::duration>& times, int percent)
{
    // The rank ceil(percent / 100 * n), counted from 1.
    const std::size_t rank = (times.size() * static_cast<std::size_t>(percent) + 99) / 100;
    return times[std::clamp<std::size_t>(rank, 1, times.size()) - 1];
}

int OpenTraceFile(const char* path)
{
    // Not blocking while it opens: a FIFO that nobody reads fails at once (ENXIO) instead of
    // holding the first lookup for ever. Blocking again after, so that no line is lost to a
    // full pipe such as /dev/stderr.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0)
        return -errno;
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

void Trace::BeginAttempt(unsigned long number)
{
    attempt_ = number;
    attemptStart_ = Clock::now();
    fates_[0].clear();
    fates_[1].clear();
    dnsServers_.clear();
}

Trace::DnsServerDoings& Trace::DoingsOf(std::string_view server)
{
    for (DnsServerDoings& doings : dnsServers_)
        if (doings.server == server)
            return doings;
    DnsServerDoings& added = dnsServers_.emplace_back();
    added.server = server;
    return added;
}

void Trace::NoteDnsSent(std::string_view server)
{
    ++DoingsOf(server).sent;
}

void Trace::NoteDnsResponse(std::string_view server, std::string_view rcodeName)
{
    DnsServerDoings& doings = DoingsOf(server);
    ++doings.responses;
    if (!rcodeName.empty())
        doings.rcode = rcodeName;
}

void Trace::NoteDnsRefused(std::string_view server, std::string_view errnoName)
{
    DoingsOf(server).refused = errnoName;
}

std::string Trace::DnsFatesText() const
{
    std::string text;
    for (const DnsServerDoings& doings : dnsServers_) {
        const long long unanswered = doings.sent - doings.responses;
        std::string fate = !doings.refused.empty() ? "refused:" + doings.refused
                           : !doings.rcode.empty() ? "rcode:" + doings.rcode
                           : unanswered > 0        ? "silent-after-" + std::to_string(unanswered)
                                                   : std::string("answered");
        text += (text.empty() ? "" : ",") + doings.server + "=" + fate;
    }
    return text;
}

void Trace::Write(const std::string& line) const
{
    // One write per line, so that lines of processes appending to one file do not mix.
    while (write(fd_, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

// The events the run's tally counts, and what each counts.
Trace::Counted Trace::CountedAs(std::string_view name)
{
    static constexpr std::pair<std::string_view, Counted> counted[] = {
        {"ping-sent", Counted::pingSent},       {"ping-reply", Counted::pingReply},
        {"ping-refused", Counted::pingRefused}, {"dns-sent", Counted::dnsSent},
        {"dns-response", Counted::dnsResponse}, {"dns-refused", Counted::dnsRefused},
    };
    for (const auto& [event, kind] : counted)
        if (event == name)
            return kind;
    return Counted::none;
}

void Trace::Count(Counted kind, const std::string& subject, std::optional<Clock::duration> ms)
{
    if (kind == Counted::none)
        return;
    const bool ping = kind == Counted::pingSent || kind == Counted::pingReply || kind == Counted::pingRefused;
    Exchanges& exchanges = ping ? tally_.controllers[subject] : tally_.dnsServers[subject];
    switch (kind) {
    case Counted::pingSent:
    case Counted::dnsSent:
        ++exchanges.sent;
        break;
    case Counted::pingReply:
    case Counted::dnsResponse:
        ++exchanges.replies;
        if (ms)
            exchanges.times.push_back(*ms);
        break;
    case Counted::pingRefused:
    case Counted::dnsRefused:
        ++exchanges.refused;
        break;
    case Counted::none:
        break;
    }
}

std::string Trace::FatesText(bool ofNameServers) const
{
    std::string text;
    for (const auto& [address, fate] : fates_[ofNameServers ? 1 : 0])
        text += (text.empty() ? "" : ",") + address + "=" + fate;
    return text;
}

Trace::Event::Event(Trace& trace, std::string_view name, bool ofRun) : trace_(trace), live_(trace.on())
{
    if (!live_)
        return;
    if (!ofRun) {
        counted_ = CountedAs(name);
        ofNameServer_ = name.substr(0, 5) == "nbns-";
    }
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

Trace::Event::~Event()
{
    if (!live_)
        return;
    // Out of memory the line, or what the summary keeps of it, is let go: an attempt's status
    // must not be lost to its trace.
    try {
        line_ += '\n';
        trace_.Write(line_);
        trace_.Count(counted_, subject_, ms_);
        if (!fate_.empty()) {
            auto& fates = trace_.fates_[ofNameServer_ ? 1 : 0];
            const std::pair<std::string, std::string> met(subject_, std::move(fate_));
            if (std::find(fates.begin(), fates.end(), met) == fates.end())
                fates.push_back(met);
        }
    } catch (const std::bad_alloc&) {
    }
}

Trace::Event& Trace::Event::Fate(std::string fate)
{
    if (live_)
        fate_ = std::move(fate);
    return *this;
}

Trace::Event& Trace::Event::Add(std::string_view key, std::string_view value)
{
    if (!live_)
        return *this;
    line_ += ' ';
    line_ += key;
    line_ += '=';
    AppendEscaped(line_, value);
    if ((key == "address" || key == "server") && subject_.empty())
        subject_ = value;
    return *this;
}

Trace::Event& Trace::Event::Ms(std::string_view key, Clock::duration duration)
{
    if (live_ && key == "ms")
        ms_ = duration;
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
        for (const char c : TraceEscape(value))
            list += c == ',' ? std::string("\\x2C") : std::string(1, c);
    }
    line_ += ' ';
    line_ += key;
    line_ += '=';
    line_ += list;
    return *this;
}

Trace::Event& Trace::Event::Add(std::string_view key, long long number)
{
    return Add(key, std::to_string(number));
}
