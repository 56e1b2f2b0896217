#include "metrics.h"

#include "exposition.h"
#include "text/unicode.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

}  // namespace

std::string DomainLabel(std::string_view domain)
{
    return DisplayableLength(domain) >= 0 ? std::string(domain) : TraceEscape(domain);
}

double WallSeconds()
{
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    return static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec / 1000) / 1e6;
}

RunMetrics::RunMetrics(double startedAt, std::string_view domain)
    : startedAt_(startedAt), domain_(DomainLabel(domain)), attempts_{{0, {"NERR_Success", 0}}}
{
}

void RunMetrics::NoteAttempt(long long status, std::string_view statusName, Clock::duration time)
{
    auto& [name, count] = attempts_[status];
    name = statusName;
    ++count;
    const auto bucket = std::lower_bound(attemptBuckets.begin(), attemptBuckets.end(), Seconds(time));
    ++buckets_[static_cast<std::size_t>(bucket - attemptBuckets.begin())];
    timeSum_ += time;
}

std::string RunMetrics::Text(const Trace::Tally* tally, std::optional<double> endedAt) const
{
    Exposition out;
    const Labels run = {{"domain", domain_}};
    out.Family("brelvix_run_start_timestamp_seconds", "gauge",
               "When the run began, in seconds since the Unix epoch.");
    out.Sample("brelvix_run_start_timestamp_seconds", run, startedAt_);
    if (endedAt) {
        out.Family("brelvix_run_end_timestamp_seconds", "gauge",
                   "When the run ended, in seconds since the Unix epoch; absent while it goes on.");
        out.Sample("brelvix_run_end_timestamp_seconds", run, *endedAt);
    }
    out.Family("brelvix_attempts_total", "counter",
               "Attempts of the run to locate the domain's PDC, by the status returned (0, NERR_Success: found).");
    for (const auto& [status, seen] : attempts_)
        out.Sample("brelvix_attempts_total",
                   {{"domain", domain_}, {"status", std::to_string(status)}, {"status_name", seen.first}}, seen.second);
    out.Family("brelvix_attempt_duration_seconds", "histogram",
               "How long the run's attempts took, from the question to the status.");
    out.HistogramSeries("brelvix_attempt_duration_seconds", run,
                        std::vector<double>(attemptBuckets.begin(), attemptBuckets.end()),
                        std::vector<std::uint64_t>(buckets_.begin(), buckets_.end()), Seconds(timeSum_));
    if (tally == nullptr)
        return out.Text();
    using Seen = Trace::Exchanges;
    const auto bySubject = [&](std::string_view name, std::string_view help, std::string_view label,
                               const std::map<std::string, Seen>& subjects, long long Seen::*figure) {
        if (subjects.empty())
            return;
        out.Family(name, "counter", help);
        for (const auto& [subject, seen] : subjects)
            out.Sample(name, {{label, subject}, {"domain", domain_}}, static_cast<std::uint64_t>(seen.*figure));
    };
    bySubject("brelvix_controller_datagrams_sent_total", "LDAP ping datagrams sent to the controller address.",
              "address", tally->controllers, &Seen::sent);
    bySubject("brelvix_controller_replies_total", "Replies the controller address sent to pings.", "address",
              tally->controllers, &Seen::replies);
    bySubject("brelvix_controller_refusals_total",
              "Pings the controller address refused (an ICMP error: nothing listening, a firewall).", "address",
              tally->controllers, &Seen::refused);
    bySubject("brelvix_dns_server_queries_sent_total", "DNS messages sent to the server, each try of a query.",
              "server", tally->dnsServers, &Seen::sent);
    bySubject("brelvix_dns_server_responses_total", "DNS responses the server sent.", "server", tally->dnsServers,
              &Seen::replies);
    bySubject("brelvix_dns_server_refusals_total",
              "DNS messages the server refused (an ICMP error: nothing listening, a firewall).", "server",
              tally->dnsServers, &Seen::refused);
    return out.Text();
}

int ReplaceFile(const std::string& path, std::string_view text)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);  // with its '/'
    std::string temporary = folder + "." + path.substr(folder.size()) + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int failed = fchmod(fd, 0644) == 0 ? 0 : errno;
    for (std::size_t at = 0; failed == 0 && at < text.size();) {
        const ssize_t wrote = write(fd, text.data() + at, text.size() - at);
        if (wrote >= 0)
            at += static_cast<std::size_t>(wrote);
        else if (errno != EINTR)
            failed = errno;
    }
    // On the disk before the name points at it: a crash must leave the last whole file, not
    // an empty one under its name.
    if (failed == 0 && fsync(fd) != 0)
        failed = errno;
    if (close(fd) != 0 && failed == 0 && errno != EINTR)
        failed = errno;
    if (failed == 0 && rename(temporary.c_str(), path.c_str()) != 0)
        failed = errno;
    if (failed != 0)
        unlink(temporary.c_str());
    return -failed;
}
