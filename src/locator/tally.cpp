/*
 * Counts what becomes of pings, DNS queries and name queries, peer by peer, and how long replies
 * and whole attempts take. Each event method looks up its peer by address or server, which the
 * comparisons below make usable as keys, and raises the counts there. Those totals run on from
 * attempt to attempt, while fates_ and dnsFates_ describe the current one, so BeginAttempt has to
 * come before an attempt's events. Times go into a TimeHistogram, whose buckets widen as times
 * grow: memory stays bounded, and Percentile and CountAtMost answer to within a bucket.
 */
#include "tally.h"

#include "dns_answer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// Orders by family, then by the whole byte array whatever the family, so any bytes a family leaves
// unused must be set alike or one address would count as two peers.
bool operator<(const IpAddress& left, const IpAddress& right)
{
    if (left.family != right.family)
        return left.family < right.family;
    return std::memcmp(left.bytes, right.bytes, sizeof left.bytes) < 0;
}

bool operator==(const IpAddress& left, const IpAddress& right)
{
    return left.family == right.family && std::memcmp(left.bytes, right.bytes, sizeof left.bytes) == 0;
}

bool operator<(const DnsServer& left, const DnsServer& right)
{
    if (left.address == right.address)
        return left.port < right.port;
    return left.address < right.address;
}

namespace {

// A bucket of the histogram: its block, its place there, its first microsecond and width.
struct Bucket {
    int block;
    int index;
    std::uint64_t low;
    std::uint64_t width;
};

// From 512 µs up, a bucket is at most 1/512 as wide as the times in it. BucketOf and BucketAt both
// build on this number, and blockBuckets has to equal 2^subBits.
constexpr int subBits = 9;  // 512 buckets a block

// Blocks 0 and 1 hold 0 to 1023 µs, one bucket a microsecond; block b from 2 on holds the
// power of two 2^(b + 8) to 2^(b + 9) - 1, in 512 buckets of 2^(b - 1) µs.
Bucket BucketOf(std::uint64_t micros)
{
    // Taking the small values here also keeps 0 from __builtin_clzll, whose result is undefined
    // for it. 700 µs gives block 1, index 188.
    if (micros < (1u << (subBits + 1)))
        return {static_cast<int>(micros >> subBits), static_cast<int>(micros & ((1u << subBits) - 1)),
                micros, 1};
    // The highest set bit picks the block and the 9 bits after it the index. For 1500 µs, power is
    // 10 and shift 1, so the index is 750 - 512 = 238 in block 2, and the bucket starts at 1024 +
    // 476 = 1500 and is 2 µs wide.
    const int power = 63 - __builtin_clzll(micros);
    const int shift = power - subBits;
    const int index = static_cast<int>((micros >> shift) - (1u << subBits));
    return {power - subBits + 1, index, (std::uint64_t{1} << power) + (static_cast<std::uint64_t>(index) << shift),
            std::uint64_t{1} << shift};
}

// The inverse of BucketOf, for walking the counts: block 2, index 238 gives back low 1500 and
// width 2. A change to one must be made in the other.
Bucket BucketAt(int block, int index)
{
    if (block < 2) {
        const std::uint64_t micros = static_cast<std::uint64_t>(block) << subBits | static_cast<std::uint64_t>(index);
        return {block, index, micros, 1};
    }
    const int power = block + subBits - 1;
    const int shift = power - subBits;
    return {block, index, (std::uint64_t{1} << power) + (static_cast<std::uint64_t>(index) << shift),
            std::uint64_t{1} << shift};
}

// Drops fractions of a microsecond and takes a negative time as 0, since BucketOf works on
// unsigned values.
std::uint64_t Micros(Clock::duration time)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time).count();
    return micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
}

}  // namespace

TimeHistogram::TimeHistogram(const TimeHistogram& other)
    : count_(other.count_), min_(other.min_), max_(other.max_), sum_(other.sum_)
{
    // Each histogram owns its blocks, so those in use are duplicated; the others stay null and
    // cost nothing.
    for (int b = 0; b < blocks; ++b)
        if (other.blocks_[b])
            blocks_[b] = std::make_unique<Block>(*other.blocks_[b]);
}

TimeHistogram& TimeHistogram::operator=(const TimeHistogram& other)
{
    if (this != &other) {
        // Copying first leaves this histogram as it was should an allocation fail. The next line
        // needs the move assignment: without one it would call this operator again, without end.
        TimeHistogram copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void TimeHistogram::Add(Clock::duration time)
{
    const std::uint64_t micros = Micros(time);
    const Bucket bucket = BucketOf(micros);
    auto& block = blocks_[bucket.block];
    if (!block)
        block = std::make_unique<Block>(Block{});
    ++(*block)[bucket.index];
    // Minimum, maximum and sum use the same whole microseconds as the bucket, so Percentile's
    // clamp agrees with the counts.
    const Clock::duration kept = std::chrono::microseconds(micros);
    // The first time replaces whatever min_ and max_ held, so count_ may only be raised after
    // both.
    min_ = count_ == 0 ? kept : std::min(min_, kept);
    max_ = count_ == 0 ? kept : std::max(max_, kept);
    sum_ += kept;
    ++count_;
}

// Walks the buckets upwards until the counts seen reach the rank. With 10 times, the 95th
// percentile has rank (950 + 99) / 100 = 10, the largest.
Clock::duration TimeHistogram::Percentile(int percent) const
{
    // The rank ceil(percent / 100 * n), counted from 1.
    const std::uint64_t rank =
        std::clamp<std::uint64_t>((count_ * static_cast<std::uint64_t>(std::clamp(percent, 0, 100)) + 99) / 100, 1,
                                  count_);
    std::uint64_t seen = 0;
    for (int b = 0; b < blocks; ++b) {
        if (!blocks_[b])
            continue;
        for (int i = 0; i < blockBuckets; ++i) {
            seen += (*blocks_[b])[i];
            if (seen < rank)
                continue;
            const Bucket bucket = BucketAt(b, i);
            // The middle, to the microsecond: within half a bucket of each time in it.
            const auto middle = std::chrono::microseconds(bucket.low + (bucket.width - 1) / 2);
            // The middle may lie outside what was measured: a lone time of 1501 µs has middle
            // 1500, and the clamp gives back 1501.
            return std::clamp<Clock::duration>(middle, min_, max_);
        }
    }
    return max_;
}

std::uint64_t TimeHistogram::CountAtMost(Clock::duration bound) const
{
    // Micros would turn a negative bound into 0 and so count the times of 0 µs.
    if (bound < Clock::duration::zero())
        return 0;
    const std::uint64_t micros = Micros(bound);
    const Bucket last = BucketOf(micros);
    // The bound's own bucket counts only when the bound is its last microsecond, so no time kept
    // above the bound is included, though some below may be left out. A bound of 1501 takes in the
    // bucket 1500 to 1501; a bound of 1500 does not.
    const bool wholeBucket = micros == last.low + last.width - 1;
    std::uint64_t count = 0;
    for (int b = 0; b <= last.block; ++b) {
        if (!blocks_[b])
            continue;
        const int end = b < last.block ? blockBuckets : last.index + (wholeBucket ? 1 : 0);
        for (int i = 0; i < end; ++i)
            count += (*blocks_[b])[i];
    }
    return count;
}

void Tally::BeginAttempt()
{
    fates_[0].clear();
    fates_[1].clear();
    dnsFates_.clear();
}

// Finds the server's entry for this attempt or appends one, keeping the order in which servers
// were first met. Use the reference at once, as adding another server may move the entries.
Tally::DnsDoings& Tally::DoingsOf(const DnsServer& server)
{
    for (auto& [known, doings] : dnsFates_)
        if (known.address == server.address && known.port == server.port)
            return doings;
    return dnsFates_.emplace_back(server, DnsDoings{}).second;
}

void Tally::Attempt(long long status, const char* statusName, Clock::duration time)
{
    attemptTimes_.Add(time);
    Status& counted = byStatus_[status];
    counted.name = statusName;
    ++counted.attempts;
}

void Tally::PingStarted(const IpAddress& address)
{
    ++controllers_[address].asked;
}

void Tally::PingNoSocket(const IpAddress& address, int /*error*/)
{
    ++controllers_[address].noSocket;
}

void Tally::PingSent(const IpAddress& address)
{
    ++controllers_[address].sent;
}

void Tally::PingNotSent(const IpAddress& address, int error)
{
    ++controllers_[address].notSent[error];
}

void Tally::PingRefused(const IpAddress& address, int error)
{
    ++controllers_[address].refused[error];
}

// An ignored reply adds neither to replies nor to the times. Any other verdict does both, but only
// an accepted one raises answered, so replies less answered gives those not accepted.
void Tally::PingReply(const IpAddress& address, PingVerdict verdict, Clock::duration sinceFirst,
                      Clock::duration sinceLast)
{
    PeerTally& peer = controllers_[address];
    if (verdict == PingVerdict::ignored) {
        ++peer.ignored;
        return;
    }
    ++peer.replies;
    peer.sinceFirst.Add(sinceFirst);
    peer.sinceLast.Add(sinceLast);
    if (verdict == PingVerdict::accepted)
        ++peer.answered;
}

void Tally::PingUnanswered(const IpAddress& address)
{
    ++controllers_[address].unanswered;
}

void Tally::PingClosed(const IpAddress& address)
{
    ++controllers_[address].closed;
}

// There is no separate start event for DNS, so each send counts as asked too; a query that could
// not be sent appears under notSent alone.
void Tally::DnsSent(const DnsServer& server)
{
    PeerTally& peer = dnsServers_[server];
    ++peer.asked;
    ++peer.sent;
    ++DoingsOf(server).sent;
}

void Tally::DnsNotSent(const DnsServer& server, int error)
{
    ++dnsServers_[server].notSent[error];
    DoingsOf(server).notSent = error;
}

void Tally::DnsNoInterface(const DnsServer& server)
{
    // The totals file this under ENETUNREACH, together with sends that failed with that error;
    // only the attempt's noInterface flag tells the two apart.
    ++dnsServers_[server].notSent[ENETUNREACH];
    DoingsOf(server).noInterface = true;
}

void Tally::DnsRefused(const DnsServer& server, int error)
{
    ++dnsServers_[server].refused[error];
    DoingsOf(server).refused = error;
}

void Tally::DnsResponse(const DnsServer& server, int rcode, const std::optional<Clock::duration>& sinceSent)
{
    PeerTally& peer = dnsServers_[server];
    ++peer.replies;
    ++peer.rcodes[rcode];
    // Without a send time the response still counts, but adds nothing to the histogram.
    if (sinceSent)
        peer.sinceLast.Add(*sinceSent);
    DnsDoings& doings = DoingsOf(server);
    ++doings.responses;
    // The latest failing code stays for the attempt even when a good response follows.
    if (IsFailingRcode(static_cast<std::uint8_t>(rcode)))
        doings.failingRcode = rcode;
}

void Tally::DnsDropped(const DnsServer& server)
{
    ++dnsServers_[server].ignored;
}

void Tally::DnsUnanswered(const DnsServer& server)
{
    ++dnsServers_[server].unanswered;
}

void Tally::DnsAbandoned(const DnsServer& server)
{
    ++dnsServers_[server].abandoned;
}

void Tally::NameQueryStarted(const IpAddress& server)
{
    ++nameServers_[server].asked;
}

void Tally::NameQueryNoSocket(const IpAddress& server, int /*error*/)
{
    ++nameServers_[server].noSocket;
}

void Tally::NameQuerySent(const IpAddress& server)
{
    ++nameServers_[server].sent;
}

void Tally::NameQueryNotSent(const IpAddress& server, int error)
{
    ++nameServers_[server].notSent[error];
}

void Tally::NameQueryRefused(const IpAddress& server, int error)
{
    ++nameServers_[server].refused[error];
}

void Tally::NameQueryAnswer(const IpAddress& server, Clock::duration sinceFirst, Clock::duration sinceLast)
{
    PeerTally& peer = nameServers_[server];
    ++peer.replies;
    peer.sinceFirst.Add(sinceFirst);
    peer.sinceLast.Add(sinceLast);
}

void Tally::NameQueryUnanswered(const IpAddress& server)
{
    ++nameServers_[server].unanswered;
}

// Notes each pair of address and fate once per attempt, in the order met; an address that met
// different fates is listed with each of them.
void Tally::NoteFate(Of of, const IpAddress& address, Fate fate)
{
    auto& fates = fates_[of == Of::controllers ? 0 : 1];
    const std::pair<IpAddress, Fate> met(address, fate);
    if (std::find(fates.begin(), fates.end(), met) == fates.end())
        fates.push_back(met);
}
