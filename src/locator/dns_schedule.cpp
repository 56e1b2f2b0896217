#include "dns_schedule.h"

namespace {

// A wake this much after a try's wait ended (the attempt was busy elsewhere) times the
// next try from the wake, not from when the wait ended, so that no tries go out in a burst.
constexpr auto lateWake = std::chrono::milliseconds(100);

}  // namespace

std::size_t DnsSchedule::Add(std::vector<ResolverTry> tries, Clock::time_point at)
{
    Query& query = queries_.emplace_back();
    query.tries = std::move(tries);
    query.due = at;
    query.over = query.tries.empty();
    return queries_.size() - 1;
}

std::optional<DnsDue> DnsSchedule::Take(Clock::time_point now)
{
    for (std::size_t n = 0; n < queries_.size(); ++n) {
        Query& query = queries_[n];
        if (query.over || (!query.latestFailed && now < query.due))
            continue;
        if (query.sent.size() == query.tries.size()) {
            query.over = true;
            return DnsDue{DnsDue::What::giveUp, n, 0, 0};
        }
        const ResolverTry& next = query.tries[query.sent.size()];
        const bool fromNow = query.sent.empty() || query.latestFailed || now - query.due > lateWake;
        const Clock::time_point from = fromNow ? now : query.due;
        query.sent.push_back({next.server, now});
        query.due = from + next.wait;
        query.latestFailed = false;
        return DnsDue{DnsDue::What::send, n, query.sent.size(), next.server};
    }
    return std::nullopt;
}

Clock::time_point DnsSchedule::NextDue() const
{
    Clock::time_point next = Clock::time_point::max();
    for (const Query& query : queries_) {
        if (query.over)
            continue;
        if (query.latestFailed)
            return Clock::time_point::min();
        next = std::min(next, query.due);
    }
    return next;
}

void DnsSchedule::TryFailed(std::size_t query, std::size_t number)
{
    Query& of = queries_[query];
    if (!of.over && number == of.sent.size())
        of.latestFailed = true;
}

void DnsSchedule::ServerRefused(std::size_t server)
{
    for (Query& query : queries_)
        if (!query.over && !query.sent.empty() && query.sent.back().server == server)
            query.latestFailed = true;
}

void DnsSchedule::End(std::size_t query)
{
    queries_[query].over = true;
}
