#include "trace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

std::string TraceEscape(std::string_view bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte <= 0x20 || byte >= 0x7F) {
            text += "\\x";
            text += hex[byte >> 4];
            text += hex[byte & 0xF];
        } else {
            text += c;
        }
    }
    return text;
}

std::string AddressText(const IpAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(address.family, address.bytes, text, sizeof text) == nullptr)
        return "?";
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

Trace::~Trace()
{
    if (fd_ >= 0)
        close(fd_);
}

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

Trace::Event::Event(Trace& trace, std::string_view name) : trace_(trace), live_(trace.on())
{
    if (!live_)
        return;
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "[%ld] %lld.%06ld attempt %lu +%s ms ", static_cast<long>(getpid()),
                  static_cast<long long>(wall.tv_sec), wall.tv_nsec / 1000, trace_.attempt_,
                  MillisecondsText(Clock::now() - trace_.attemptStart_).c_str());
    line_ = prefix;
    line_ += TraceEscape(name);
}

Trace::Event::~Event()
{
    if (!live_)
        return;
    line_ += '\n';
    trace_.Write(line_);
}

Trace::Event& Trace::Event::Add(std::string_view key, std::string_view value)
{
    if (!live_)
        return *this;
    line_ += ' ';
    line_ += key;
    line_ += '=';
    line_ += TraceEscape(value);
    return *this;
}

Trace::Event& Trace::Event::Add(std::string_view key, long long number)
{
    return Add(key, std::to_string(number));
}
