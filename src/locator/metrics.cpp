/*
 * Turns a run's tally into metrics text and puts such text in a file. MetricsText writes the run's
 * times, the attempts by status and the histogram of their durations, then the figures of the
 * controllers, DNS servers and name servers, through one Exposition whose text it returns.
 * ReplaceFile is independent of it: it takes any text and swaps it in whole, so that a reader of
 * the path does not meet a half-written file. Neither keeps state between calls.
 */
#include "metrics.h"

#include "dns_answer.h"
#include "exposition.h"
#include "trace.h"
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

// A name for which DisplayableLength is negative is written as TraceEscape has it. The quoting of
// the format itself is not done here: Exposition does that when the label is written, and doing it
// here too would double the backslashes.
std::string DomainLabel(std::string_view domain)
{
    return DisplayableLength(domain) >= 0 ? std::string(domain) : TraceEscape(domain);
}

double WallSeconds()
{
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    // The integer division drops what is below a microsecond: 123456789 ns become 123456, then
    // 0.123456. A double near today's epoch seconds resolves about a quarter of a microsecond, so
    // finer digits would only be noise.
    return static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec / 1000) / 1e6;
}

std::string MetricsText(const Tally& tally, const RunTimes& run)
{
    Exposition out;
    const std::string domain = DomainLabel(run.domain);
    const Labels ofRun = {{"domain", domain}};
    out.Family("brelvix_run_start_timestamp_seconds", "gauge", "When the run began, in seconds since the Unix epoch.");
    out.Sample("brelvix_run_start_timestamp_seconds", ofRun, run.startedAt);
    if (run.endedAt) {
        out.Family("brelvix_run_end_timestamp_seconds", "gauge",
                   "When the run ended, in seconds since the Unix epoch; absent while it goes on.");
        out.Sample("brelvix_run_end_timestamp_seconds", ofRun, *run.endedAt);
    }

    // Found (0) is always there, so that a run that found nothing shows a 0, not no series.
    std::map<long long, Tally::Status> byStatus = tally.ByStatus();
    // Adds nothing when the tally has a 0 already, whose count then stands; byStatus is a copy, so
    // the tally does not change.
    byStatus.try_emplace(0, Tally::Status{"NERR_Success", 0});
    out.Family("brelvix_attempts_total", "counter",
               "Attempts of the run to locate the domain's PDC, by the status returned (0, NERR_Success: found).");
    for (const auto& [status, counted] : byStatus)
        out.Sample("brelvix_attempts_total",
                   {{"domain", domain}, {"status", std::to_string(status)}, {"status_name", counted.name}},
                   counted.attempts);
    const TimeHistogram& times = tally.AttemptTimes();
    std::vector<std::uint64_t> inBucket;
    std::uint64_t below = 0;
    for (const double bound : attemptBuckets) {
        // CountAtMost is cumulative, while HistogramSeries wants a count for each bucket and sums
        // them up again, so the part already counted is taken off. With 4 and 9 at most two bounds
        // and 10 in all, the buckets get 4, 5 and 1. attemptBuckets must ascend, or the unsigned
        // difference would wrap.
        const std::uint64_t atMost = times.CountAtMost(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(bound)));
        inBucket.push_back(atMost - below);
        below = atMost;
    }
    // The attempts above the last bound, which HistogramSeries puts under +Inf; they bring its
    // _count up to times.Count().
    inBucket.push_back(times.Count() - below);
    out.Family("brelvix_attempt_duration_seconds", "histogram",
               "How long the run's attempts took, from the question to the status (each bucket to within 0.1 % "
               "of its bound).");
    out.HistogramSeries("brelvix_attempt_duration_seconds", ofRun,
                        std::vector<double>(attemptBuckets.begin(), attemptBuckets.end()), inBucket,
                        Seconds(times.Sum()));

    // Each figure of each subject, a family at a time, as the format wants them.
    const auto bySubject = [&](const auto& subjects, std::string_view label, auto subjectText, std::string_view name,
                               std::string_view help, std::uint64_t PeerTally::*figure) {
        if (subjects.empty())
            return;
        out.Family(name, "counter", help);
        for (const auto& [subject, peer] : subjects)
            out.Sample(name, {{label, subjectText(subject)}, {"domain", domain}}, peer.*figure);
    };
    // A figure kept by errno or rcode: a sample for each one met.
    const auto byCode = [&](const auto& subjects, std::string_view label, auto subjectText, std::string_view name,
                            std::string_view help, std::map<int, std::uint64_t> PeerTally::*figure,
                            std::string_view codeLabel, std::string (*codeText)(int)) {
        if (subjects.empty())
            return;
        out.Family(name, "counter", help);
        // A subject whose map is empty gives no sample, where bySubject would write its 0.
        for (const auto& [subject, peer] : subjects)
            for (const auto& [code, count] : peer.*figure)
                out.Sample(name, {{label, subjectText(subject)}, {"domain", domain}, {codeLabel, codeText(code)}}, count);
    };
    const auto address = [](const IpAddress& subject) { return AddressText(subject); };
    const auto& controllers = tally.Controllers();
    bySubject(controllers, "address", address, "brelvix_controller_pings_total",
              "LDAP pings of the controller address: one socket each, up to three datagrams.", &PeerTally::asked);
    bySubject(controllers, "address", address, "brelvix_controller_no_socket_total",
              "Pings of the controller address that got no socket.", &PeerTally::noSocket);
    bySubject(controllers, "address", address, "brelvix_controller_datagrams_sent_total",
              "Ping datagrams the kernel took for the controller address.", &PeerTally::sent);
    byCode(controllers, "address", address, "brelvix_controller_datagrams_not_sent_total",
           "Ping datagrams the kernel would not send to the controller address, by errno (EPERM: a local firewall).",
           &PeerTally::notSent, "error", ErrnoName);
    byCode(controllers, "address", address, "brelvix_controller_refusals_total",
           "Refusals (ICMP errors) of pings to the controller address, by errno.", &PeerTally::refused, "error",
           ErrnoName);
    bySubject(controllers, "address", address, "brelvix_controller_replies_total",
              "Whole replies of the controller address to pings, whatever their verdict.", &PeerTally::replies);
    bySubject(controllers, "address", address, "brelvix_controller_ignored_datagrams_total",
              "Datagrams from the controller address that were no answer to the ping.", &PeerTally::ignored);
    bySubject(controllers, "address", address, "brelvix_controller_attempts_answered_total",
              "Attempts in which the controller address answered as the PDC asked for.", &PeerTally::answered);
    bySubject(controllers, "address", address, "brelvix_controller_silent_pings_total",
              "Pings of the controller address heard to their end without a reply.", &PeerTally::unanswered);
    bySubject(controllers, "address", address, "brelvix_controller_closed_pings_total",
              "Pings of the controller address closed early for a descriptor another socket needed.",
              &PeerTally::closed);

    const auto& dnsServers = tally.DnsServers();
    bySubject(dnsServers, "server", DnsServerText, "brelvix_dns_server_messages_sent_total",
              "DNS messages (tries of queries) sent to the server.", &PeerTally::sent);
    byCode(dnsServers, "server", DnsServerText, "brelvix_dns_server_messages_not_sent_total",
           "DNS messages the kernel would not send to the server, by errno.", &PeerTally::notSent, "error", ErrnoName);
    byCode(dnsServers, "server", DnsServerText, "brelvix_dns_server_refusals_total",
           "Refusals (ICMP errors) of messages to the server, by errno.", &PeerTally::refused, "error", ErrnoName);
    // Rcodes are kept under int keys, as errnos are, so the same byCode serves both. The lambda
    // narrows the key for RcodeText and captures nothing, which lets it pass as the plain function
    // pointer codeText.
    byCode(dnsServers, "server", DnsServerText, "brelvix_dns_server_responses_total",
           "DNS responses of the server, by rcode (SERVFAIL, REFUSED, NOTIMP: failures).", &PeerTally::rcodes,
           "rcode", [](int rcode) { return RcodeText(static_cast<std::uint8_t>(rcode)); });
    bySubject(dnsServers, "server", DnsServerText, "brelvix_dns_server_dropped_messages_total",
              "Messages from the server dropped as no response.", &PeerTally::ignored);
    bySubject(dnsServers, "server", DnsServerText, "brelvix_dns_server_silent_tries_total",
              "Tries sent to the server whose wait ended unanswered.", &PeerTally::unanswered);
    bySubject(dnsServers, "server", DnsServerText, "brelvix_dns_server_abandoned_tries_total",
              "Tries sent to the server still unanswered when their attempt was over.", &PeerTally::abandoned);

    const auto& nameServers = tally.NameServers();
    bySubject(nameServers, "server", address, "brelvix_nbns_server_queries_total",
              "NetBIOS name queries of the WINS server or broadcast address: one socket each, up to three rounds.",
              &PeerTally::asked);
    bySubject(nameServers, "server", address, "brelvix_nbns_server_no_socket_total",
              "Name queries of the server that got no socket.", &PeerTally::noSocket);
    bySubject(nameServers, "server", address, "brelvix_nbns_server_datagrams_sent_total",
              "Name query datagrams the kernel took for the server.", &PeerTally::sent);
    byCode(nameServers, "server", address, "brelvix_nbns_server_datagrams_not_sent_total",
           "Name query datagrams the kernel would not send to the server, by errno.", &PeerTally::notSent, "error",
           ErrnoName);
    byCode(nameServers, "server", address, "brelvix_nbns_server_refusals_total",
           "Refusals (ICMP errors) of name queries to the server, by errno.", &PeerTally::refused, "error", ErrnoName);
    bySubject(nameServers, "server", address, "brelvix_nbns_server_replies_total",
              "Answers of the server to name queries.", &PeerTally::replies);
    bySubject(nameServers, "server", address, "brelvix_nbns_server_silent_total",
              "Name queries of the server heard to their end without an answer.", &PeerTally::unanswered);
    return out.Text();
}

// Returns 0, or the negated errno of the first step that failed, in which case path is left as it
// was. The text goes to a temporary file that takes the name only by the last step, rename, which
// replaces an existing file at once: a reader opens the old file or the new one, not part of one.
int ReplaceFile(const std::string& path, std::string_view text)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);  // with its '/'
    // In the folder of path, since rename does not work across file systems: /a/b.prom gives
    // /a/.b.prom.XXXXXX, and b.prom gives .b.prom.XXXXXX in the working directory. mkostemp writes
    // its own characters over the six X, and the name it leaves does not end in .prom, the ending
    // the textfile collector looks for.
    std::string temporary = folder + "." + path.substr(folder.size()) + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // mkostemp creates the file for its owner alone; 0644 lets a collector running as another user
    // read it. The umask does not apply to fchmod.
    int failed = fchmod(fd, 0644) == 0 ? 0 : errno;
    // write may take less than it is given: of 10 bytes it may take 6, and the next turn offers
    // the other 4. A signal (EINTR) repeats the turn, another error ends the loop, and an empty
    // text skips it.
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
    // Closed whether or not a step failed, and an earlier error is kept over this one. EINTR is no
    // failure: Linux has released the descriptor by then, so close must not be repeated.
    if (close(fd) != 0 && failed == 0 && errno != EINTR)
        failed = errno;
    if (failed == 0 && rename(temporary.c_str(), path.c_str()) != 0)
        failed = errno;
    if (failed != 0)
        unlink(temporary.c_str());
    return -failed;
}
