/*
 * Keeps each query's tries and the one time it next needs attention. Take hands out one due step
 * per call, so a caller repeats it until it returns nothing, then sleeps until NextDue. Queries
 * are never removed, so a number stays valid as an index.
 */
#include "dns_schedule.h"

#include <algorithm>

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
    // Without tries a query is over at once, and Take never reports a giveUp for it.
    query.over = query.tries.empty();
    return queries_.size() - 1;
}

std::size_t DnsSchedule::AddHeld(std::vector<ResolverTry> tries)
{
    const std::size_t number = Add(std::move(tries), Clock::time_point::max());
    queries_[number].held = true;
    return number;
}

void DnsSchedule::Release(std::size_t query, std::size_t number, Clock::time_point at, Clock::time_point until)
{
    Query& of = queries_[query];
    if (of.over || !of.held || number == 0 || number > of.tries.size())
        return;
    of.held = false;
    // Take sends tries[next], so try 3 is index 2.
    of.next = number - 1;
    of.due = at;
    of.releasedUntil = until;
}

std::optional<DnsDue> DnsSchedule::Take(Clock::time_point now)
{
    for (std::size_t n = 0; n < queries_.size(); ++n) {
        Query& query = queries_[n];
        if (query.over || query.held || (!query.latestFailed && now < query.due))
            continue;
        // The last try's wait has ended, or that try failed.
        if (query.next == query.tries.size()) {
            query.over = true;
            return DnsDue{DnsDue::What::giveUp, n, 0, 0};
        }
        const ResolverTry& next = query.tries[query.next++];
        // With a wait of 5000 ms due at 5000, a wake at 5040 ends the next wait at 10000, but a
        // wake at 5200 ends it at 10200.
        const bool fromNow = query.sent.empty() || query.latestFailed || now - query.due > lateWake;
        const Clock::time_point from = fromNow ? now : query.due;
        query.sent.push_back({next.server, now});
        query.due = query.releasedUntil.value_or(from + next.wait);
        // The given end holds for the released try alone; later ones use their own waits.
        query.releasedUntil.reset();
        query.latestFailed = false;
        return DnsDue{DnsDue::What::send, n, query.next, next.server};
    }
    return std::nullopt;
}

Clock::time_point DnsSchedule::NextDue() const
{
    Clock::time_point next = Clock::time_point::max();
    for (const Query& query : queries_) {
        if (query.over || query.held)
            continue;
        // A failed try makes its query due whatever the clock says, matching the test in Take.
        if (query.latestFailed)
            return Clock::time_point::min();
        next = std::min(next, query.due);
    }
    return next;
}

void DnsSchedule::TryFailed(std::size_t query, std::size_t number)
{
    Query& of = queries_[query];
    if (!of.over && number == of.next)
        of.latestFailed = true;
}

void DnsSchedule::ServerRefused(std::size_t server)
{
    for (Query& query : queries_)
        if (!query.over && !query.sent.empty() && query.sent.back().server == server)
            query.latestFailed = true;
}

void DnsSchedule::EndWithRound(std::size_t query, std::size_t number)
{
    std::vector<ResolverTry>& tries = queries_[query].tries;
    if (number == 0 || number > tries.size())
        return;
    const std::size_t round = tries[number - 1].round;
    std::size_t keep = number;
    while (keep < tries.size() && tries[keep].round == round)
        ++keep;
    // Tries in rounds 0, 0, 1, 1 cut after try 1 leave two, or three if try 3 was already taken.
    // Never going below next keeps Take's end test, an equality, reachable.
    tries.resize(std::max(keep, queries_[query].next));
}

void DnsSchedule::End(std::size_t query)
{
    queries_[query].over = true;
}
