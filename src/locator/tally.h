// The run's tally: what every attempt's exchanges met, told by the room where each fact
// arises (pings, the DNS sockets, the name query), beside its trace event and in the room's
// own terms, and kept by the typed subject it is of: a controller's address, a DNS server, a
// NetBIOS name server. It is kept whether the trace is on or not; the trace's run- lines and
// the metrics file are written from it. Its memory is bounded however long the run: counts,
// and times in log-bucketed histograms.
#pragma once

#include "event_loop.h"
#include "ip_address.h"
#include "ping_reply.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Addresses in a fixed order (family, then bytes), to key maps by.
bool operator<(const IpAddress& left, const IpAddress& right);
bool operator==(const IpAddress& left, const IpAddress& right);

// Durations in log-linear buckets, in the manner of HdrHistogram: to the microsecond below
// 1.024 ms, and above in 512 buckets of equal width per power of two, so that a bucket's
// middle is within 1/1024 (0.1 %) of every time in it. The smallest and largest times are
// kept exactly. A power of two's buckets (4 KiB) are taken when its first time comes: at most
// 56 of them, however many times are added.
class TimeHistogram {
public:
    TimeHistogram() = default;
    TimeHistogram(const TimeHistogram& other);
    TimeHistogram& operator=(const TimeHistogram& other);
    TimeHistogram(TimeHistogram&&) noexcept = default;
    TimeHistogram& operator=(TimeHistogram&&) noexcept = default;

    void Add(Clock::duration time);  // a negative time counts as 0

    std::uint64_t Count() const { return count_; }
    Clock::duration Min() const { return min_; }  // 0 when empty
    Clock::duration Max() const { return max_; }
    // The sum of the times, to the microsecond.
    Clock::duration Sum() const { return sum_; }
    // The percent-th percentile by the nearest rank (the smallest time that at least percent of
    // them do not exceed), as the middle of its bucket within Min and Max: exact below
    // 1.024 ms, within 0.1 % above. Not empty.
    Clock::duration Percentile(int percent) const;
    // How many times are at most bound, to the bucket: every time of the bucket bound falls in
    // counts as at most bound when bound is the bucket's last microsecond, else none does.
    std::uint64_t CountAtMost(Clock::duration bound) const;

private:
    static constexpr int blockBuckets = 512;
    static constexpr int blocks = 56;
    using Block = std::array<std::uint64_t, blockBuckets>;
    std::array<std::unique_ptr<Block>, blocks> blocks_;
    std::uint64_t count_ = 0;
    Clock::duration min_{}, max_{}, sum_{};
};

// A DNS server as its datagrams reach it.
struct DnsServer {
    IpAddress address;
    std::uint16_t port = 53;
};
bool operator<(const DnsServer& left, const DnsServer& right);

// What became of an address in one attempt (a controller's, or a NetBIOS name server's):
// the end line of an attempt that fails lists them.
struct Fate {
    enum class Kind : std::uint8_t {
        refused,       // number: the errno (ICMP unreachable, a firewall's refusal)
        refusedLocally,  // refused by this computer itself (its own firewall); number: the errno
        notSent,       // number: the errno of its datagrams the kernel would not take
        noSocket,      // number: the errno
        silent,        // asked to the end, never answered; number: datagrams (rounds) sent
        closed,        // closed for a descriptor another socket needed; number: datagrams sent
        noSuchDomain,  // a controller's whole answer: no DC entry for the domain asked
        otherDomain,   // another domain's PDC
        notThePdc,     // a controller, not the PDC
    };
    Kind kind = Kind::silent;
    int number = 0;
    bool operator==(const Fate& other) const { return kind == other.kind && number == other.number; }
};

// What one subject (a controller address, a DNS server, a NetBIOS name server) was asked and
// gave over the run. Each count is of what its name says, and nothing else.
struct PeerTally {
    std::uint64_t asked = 0;    // pings (one socket, up to three datagrams), DNS tries, name queries
    std::uint64_t sent = 0;     // datagrams (DNS: messages, over UDP or TCP) the kernel took
    std::map<int, std::uint64_t> notSent;  // datagrams the kernel would not take, by errno
    std::uint64_t noSocket = 0;            // pings or name queries that got no socket
    std::map<int, std::uint64_t> refused;  // refusals (ICMP errors) met, by errno
    std::uint64_t replies = 0;  // whole answers: a ping's reply of any verdict, a DNS response, a name query's answer
    std::uint64_t ignored = 0;  // datagrams that were no answer (a ping's ignored ones; DNS: dropped)
    std::map<int, std::uint64_t> rcodes;  // DNS: responses by rcode
    std::uint64_t answered = 0;    // controllers: replies accepted as the PDC asked for (an attempt each)
    std::uint64_t unanswered = 0;  // asked to the end and never answered: silent (DNS: tries whose wait ended)
    std::uint64_t abandoned = 0;   // DNS: tries still waiting when their attempt was over
    std::uint64_t closed = 0;      // pings closed for a descriptor another socket needed
    // The times of the replies (not of ignored datagrams): since the ping's first datagram, and
    // since the datagram it may answer (the last sent before it; DNS: its message ID's).
    TimeHistogram sinceFirst, sinceLast;
};

class Tally {
public:
    // The run's attempts, noted by the platform, which knows each status and its name (a
    // string that lives as long as the program).
    void BeginAttempt();
    void Attempt(long long status, const char* statusName, Clock::duration time);

    // The pings' notes.
    void PingStarted(const IpAddress& address);
    void PingNoSocket(const IpAddress& address, int error);
    void PingSent(const IpAddress& address);
    void PingNotSent(const IpAddress& address, int error);
    void PingRefused(const IpAddress& address, int error);
    void PingReply(const IpAddress& address, PingVerdict verdict, Clock::duration sinceFirst, Clock::duration sinceLast);
    void PingUnanswered(const IpAddress& address);
    void PingClosed(const IpAddress& address);

    // The DNS sockets' and channel's notes.
    void DnsSent(const DnsServer& server);
    void DnsNotSent(const DnsServer& server, int error);
    // A try to a link-local server whose interface does not exist, which cannot be sent:
    // counted as not sent with ENETUNREACH, as glibc's connect fails.
    void DnsNoInterface(const DnsServer& server);
    void DnsRefused(const DnsServer& server, int error);
    // sinceSent: the time since its message ID was last sent there, when it was sent.
    void DnsResponse(const DnsServer& server, int rcode, const std::optional<Clock::duration>& sinceSent);
    void DnsDropped(const DnsServer& server);
    void DnsUnanswered(const DnsServer& server);
    void DnsAbandoned(const DnsServer& server);

    // The name query's notes, of a WINS server or a broadcast address.
    void NameQueryStarted(const IpAddress& server);
    void NameQueryNoSocket(const IpAddress& server, int error);
    void NameQuerySent(const IpAddress& server);
    void NameQueryNotSent(const IpAddress& server, int error);
    void NameQueryRefused(const IpAddress& server, int error);
    void NameQueryAnswer(const IpAddress& server, Clock::duration sinceFirst, Clock::duration sinceLast);
    void NameQueryUnanswered(const IpAddress& server);

    // An address's fate in this attempt: each once, in the order they were met (an address of
    // two steps may have two).
    enum class Of : std::uint8_t { controllers, nameServers };
    void NoteFate(Of of, const IpAddress& address, Fate fate);
    const std::vector<std::pair<IpAddress, Fate>>& Fates(Of of) const { return fates_[of == Of::controllers ? 0 : 1]; }
    // What each DNS server did in this attempt, in the order its tries were first due, for
    // its fate: the messages sent and responses, the last refusal's errno, the last errno of
    // a message not sent, whether a try found no interface to go on, and the last failing
    // rcode (FORMERR, SERVFAIL, NOTIMP, REFUSED, ...; 0 when none).
    struct DnsDoings {
        std::uint64_t sent = 0;
        std::uint64_t responses = 0;
        int refused = 0;
        int notSent = 0;
        bool noInterface = false;
        int failingRcode = 0;
    };
    const std::vector<std::pair<DnsServer, DnsDoings>>& DnsFates() const { return dnsFates_; }

    // What the run's summary and the metrics read.
    struct Status {
        const char* name = "";
        std::uint64_t attempts = 0;
    };
    const TimeHistogram& AttemptTimes() const { return attemptTimes_; }
    const std::map<long long, Status>& ByStatus() const { return byStatus_; }
    const std::map<IpAddress, PeerTally>& Controllers() const { return controllers_; }
    const std::map<DnsServer, PeerTally>& DnsServers() const { return dnsServers_; }
    const std::map<IpAddress, PeerTally>& NameServers() const { return nameServers_; }

private:
    TimeHistogram attemptTimes_;
    std::map<long long, Status> byStatus_;
    std::map<IpAddress, PeerTally> controllers_;
    std::map<DnsServer, PeerTally> dnsServers_;
    std::map<IpAddress, PeerTally> nameServers_;
    std::vector<std::pair<IpAddress, Fate>> fates_[2];
    std::vector<std::pair<DnsServer, DnsDoings>> dnsFates_;
    DnsDoings& DoingsOf(const DnsServer& server);
};
