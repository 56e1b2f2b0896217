// The DNS queries' schedule on a clock of the test's own, no sockets: scripted servers
// answer, fail or stay silent, and each row gives every try sent (when, to which server) and
// each query's end, as glibc 2.36's res_send sends and ends them (ResolverTries' waits: a
// timeout of 1 s gives every server a wait of 1 s, in whole seconds as glibc's are).

#include "locator/dns_schedule.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// How a scripted server meets each datagram it is sent.
enum class Server {
    silent,
    refusesAtSend,  // refused (ICMP); the error is met at the next send to it, of any query
    refusesAtRead,  // refused; the error is read at once
    servfail,       // SERVFAIL (or REFUSED, NOTIMP) after 10 ms
    nxdomain,       // NXDOMAIN after 10 ms: the query ends
    answersLate,    // an answer after 1500 ms
    servfailLate,   // SERVFAIL after 1200 ms
    answers,        // an answer after 10 ms
    answersSecond,  // silent to the first datagram it gets, answers the later ones after 10 ms
    answersFirstQuery,  // an answer after 10 ms to the row's first query, silence to the others
};

struct QueryStart {
    int atMs = 0;
    std::size_t first = 0;  // its first server, as rotate gives it
    // The row's query whose answers it waits on (single-request's AAAA on its A): held, each
    // of its tries released by that query's answer, as the DNS channel releases it.
    std::optional<std::size_t> follows = std::nullopt;
};

struct Row {
    const char* name;
    std::vector<Server> servers;
    int attempts = 2;
    std::vector<QueryStart> queries = {{}};
    // Per query: "MS@SERVER" for each try sent, then "end:MS:HOW" (answered, name-error,
    // gave-up).
    std::vector<std::string> expected;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// A reply that reaches the client: at when, for a query's try from a server.
struct Reply {
    int atMs;
    std::size_t query;
    std::size_t number;
    std::size_t server;
    enum class Kind { answer, nameError, failure, refusal } kind;
};

// Runs the row's queries on the schedule, the clock jumping from one thing due to the next,
// and gives what each query did.
std::vector<std::string> Simulate(const Row& row)
{
    ResolverConfig config;
    config.timeoutSeconds = 1;
    config.attempts = row.attempts;
    config.servers.resize(row.servers.size());
    const Clock::time_point zero{};
    const auto at = [&](int ms) { return zero + std::chrono::milliseconds(ms); };
    const auto msOf = [&](Clock::time_point t) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - zero).count());
    };

    DnsSchedule schedule;
    std::vector<std::string> did(row.queries.size());
    std::vector<Reply> replies;
    std::vector<bool> errorWaiting(row.servers.size(), false);
    std::vector<int> heard(row.servers.size(), 0);
    std::vector<bool> started(row.queries.size(), false);
    std::map<std::size_t, std::size_t> queryOf;  // the schedule's number of each started query
    std::map<std::size_t, std::size_t> numberOf;  // and the other way
    std::map<std::size_t, std::size_t> latest;    // each query's latest try
    const auto note = [&](std::size_t query, const std::string& what) {
        did[query] += (did[query].empty() ? "" : " ") + what;
    };
    for (int step = 0; step < 1000; ++step) {
        // The next moment something happens.
        Clock::time_point now = schedule.NextDue();
        for (std::size_t q = 0; q < row.queries.size(); ++q)
            if (!started[q])
                now = std::min(now, at(row.queries[q].atMs));
        for (const Reply& reply : replies)
            now = std::min(now, at(reply.atMs));
        if (now == Clock::time_point::max())
            break;
        for (std::size_t q = 0; q < row.queries.size(); ++q) {
            if (!started[q] && at(row.queries[q].atMs) <= now) {
                started[q] = true;
                const auto tries = ResolverTries(config, row.queries[q].first);
                const std::size_t number = row.queries[q].follows ? schedule.AddHeld(tries) : schedule.Add(tries, now);
                queryOf[number] = q;
                numberOf[q] = number;
            }
        }
        for (auto reply = replies.begin(); reply != replies.end();) {
            if (at(reply->atMs) > now) {
                ++reply;
                continue;
            }
            const Reply r = *reply;
            reply = replies.erase(reply);
            if (r.kind == Reply::Kind::refusal) {
                schedule.ServerRefused(r.server);
            } else if (!schedule.Over(r.query)) {
                if (r.kind == Reply::Kind::failure) {
                    schedule.TryFailed(r.query, r.number);
                } else {
                    for (std::size_t f = 0; f < row.queries.size(); ++f)
                        if (row.queries[f].follows == queryOf[r.query] && numberOf.count(f))
                            schedule.Release(numberOf[f], latest[r.query], now, schedule.WaitEnd(r.query));
                    schedule.End(r.query);
                    note(queryOf[r.query], "end:" + std::to_string(msOf(now)) +
                                               (r.kind == Reply::Kind::answer ? ":answered" : ":name-error"));
                }
            }
        }
        while (const auto due = schedule.Take(now)) {
            const std::size_t q = queryOf[due->query];
            if (due->what == DnsDue::What::giveUp) {
                note(q, "end:" + std::to_string(msOf(now)) + ":gave-up");
                continue;
            }
            const int ms = msOf(now);
            const std::size_t s = due->server;
            latest[due->query] = due->number;
            if (errorWaiting[s]) {  // the error of an earlier datagram, met at this send
                errorWaiting[s] = false;
                note(q, std::to_string(ms) + "@" + std::to_string(s) + "!");
                schedule.ServerRefused(s);
                schedule.TryFailed(due->query, due->number);
                continue;
            }
            note(q, std::to_string(ms) + "@" + std::to_string(s));
            const auto reply = [&](int after, Reply::Kind kind) {
                replies.push_back({ms + after, due->query, due->number, s, kind});
            };
            switch (row.servers[s]) {
            case Server::silent:
                break;
            case Server::refusesAtSend:
                errorWaiting[s] = true;
                break;
            case Server::refusesAtRead:
                reply(0, Reply::Kind::refusal);
                break;
            case Server::servfail:
                reply(10, Reply::Kind::failure);
                break;
            case Server::nxdomain:
                reply(10, Reply::Kind::nameError);
                break;
            case Server::answersLate:
                reply(1500, Reply::Kind::answer);
                break;
            case Server::servfailLate:
                reply(1200, Reply::Kind::failure);
                break;
            case Server::answers:
                reply(10, Reply::Kind::answer);
                break;
            case Server::answersSecond:
                if (heard[s]++ > 0)
                    reply(10, Reply::Kind::answer);
                break;
            case Server::answersFirstQuery:
                if (q == 0)
                    reply(10, Reply::Kind::answer);
                break;
            }
        }
    }
    return did;
}

class DnsScheduleRows : public ::testing::TestWithParam<Row> {};

TEST_P(DnsScheduleRows, SendsAndEndsAsGlibc)
{
    const Row& row = GetParam();
    EXPECT_EQ(Simulate(row), row.expected);
}

using S = Server;
const Row rows[] = {
    {"OneSilent", {S::silent}, 2, {{}}, {"0@0 1000@0 end:2000:gave-up"}},
    {"TwoSilent", {S::silent, S::silent}, 2, {{}}, {"0@0 1000@1 2000@0 3000@1 end:4000:gave-up"}},
    {"ThreeSilentOneAttempt", {S::silent, S::silent, S::silent}, 1, {{}}, {"0@0 1000@1 2000@2 end:3000:gave-up"}},
    // With rotate a query starts at another server; each server keeps its own wait.
    {"ThreeSilentRotated", {S::silent, S::silent, S::silent}, 1, {{0, 2}}, {"0@2 1000@0 2000@1 end:3000:gave-up"}},
    {"RotatedAnsweredByTheFirst", {S::answers, S::silent}, 2, {{0, 1}}, {"0@1 1000@0 end:1010:answered"}},
    {"TheFirstTryLost", {S::answersSecond}, 2, {{}}, {"0@0 1000@0 end:1010:answered"}},
    // SERVFAIL and a refusal read at once each move on to the next server at once, and are
    // asked again in the next round.
    {"ServfailFirst", {S::servfail, S::silent}, 2, {{}}, {"0@0 10@1 1010@0 1020@1 end:2020:gave-up"}},
    {"RefusedAtReadFirst", {S::refusesAtRead, S::silent, S::silent}, 2, {{}},
     {"0@0 0@1 1000@2 2000@0 2000@1 3000@2 end:4000:gave-up"}},
    {"NxdomainEnds", {S::nxdomain, S::silent}, 2, {{}}, {"0@0 end:10:name-error"}},
    {"EveryServerFailing", {S::servfail, S::servfail}, 2, {{}}, {"0@0 10@1 20@0 30@1 end:40:gave-up"}},
    // An earlier try's late answer answers the query while a later try waits.
    {"LateAnswerToTheFirstTry", {S::answersLate, S::silent}, 2, {{}}, {"0@0 1000@1 end:1500:answered"}},
    // An earlier try's late SERVFAIL changes nothing: the latest try keeps its wait.
    {"LateServfailToAnEarlierTry", {S::servfailLate, S::silent}, 2, {{}},
     {"0@0 1000@1 2000@0 3000@1 end:4000:gave-up"}},
    // A refusal met at a later send (the second query's, "!": not sent) moves on every query
    // waiting on that server, not only the one that met it.
    {"RefusalMetAtALaterSend", {S::refusesAtSend, S::silent}, 1, {{0, 0}, {0, 0}, {500, 0}},
     {"0@0 0@1 end:1000:gave-up", "0@0! 0@1 end:1000:gave-up", "500@0 1500@1 end:2500:gave-up"}},
    {"RefusalMetAtASendLater", {S::refusesAtSend, S::silent}, 1, {{0, 0}, {300, 0}},
     {"0@0 300@1 end:1300:gave-up", "300@0! 300@1 end:1300:gave-up"}},
    // The pair of an address lookup: two queries at once, each try of the two together.
    {"PairTwoSilent", {S::silent, S::silent}, 1, {{0, 0}, {0, 0}},
     {"0@0 1000@1 end:2000:gave-up", "0@0 1000@1 end:2000:gave-up"}},
    // single-request: the AAAA's try goes when its A's is answered, to the same server, and
    // waits what is left of that try's wait; a try whose A went unanswered sends no AAAA,
    // and where no A is answered nothing is ever due for it.
    {"SingleRequestAnsweredAtTheSecondTry", {S::answersSecond}, 2, {{0, 0}, {0, 0, 0}},
     {"0@0 1000@0 end:1010:answered", "1010@0 end:1020:answered"}},
    {"SingleRequestTheAaaaWaitsWhatIsLeft", {S::answersFirstQuery, S::silent}, 1, {{0, 0}, {0, 0, 0}},
     {"0@0 end:10:answered", "10@0 1000@1 end:2000:gave-up"}},
    {"SingleRequestNoAnswerNoAaaa", {S::silent, S::silent}, 1, {{0, 0}, {0, 0, 0}},
     {"0@0 1000@1 end:2000:gave-up", ""}},
};
INSTANTIATE_TEST_SUITE_P(Rows, DnsScheduleRows, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// A wake long after a try's wait ended (the attempt busy elsewhere) times the next try's
// wait from the wake; a wake just after it, from the wait's end.
TEST(DnsScheduleClock, ALateWakeTimesTheNextTryFromTheWake)
{
    ResolverConfig config;
    config.timeoutSeconds = 1;
    config.attempts = 3;
    config.servers.resize(1);
    for (const auto& [wakeMs, nextDueMs] : {std::pair<int, int>{1050, 2000}, {1500, 2500}}) {
        DnsSchedule schedule;
        const Clock::time_point zero{};
        schedule.Add(ResolverTries(config, 0), zero);
        ASSERT_TRUE(schedule.Take(zero));
        EXPECT_FALSE(schedule.Take(zero + std::chrono::milliseconds(999)));
        const auto due = schedule.Take(zero + std::chrono::milliseconds(wakeMs));
        ASSERT_TRUE(due);
        EXPECT_EQ(due->number, 2u);
        EXPECT_EQ(schedule.NextDue(), zero + std::chrono::milliseconds(nextDueMs)) << "woken at " << wakeMs;
    }
}

// After a truncated answer glibc asks each server of the round at most once more over TCP
// and sends no later round: the tries after the round are dropped.
TEST(DnsScheduleRounds, ATruncatedAnswerKeepsOnlyItsRound)
{
    ResolverConfig config;
    config.timeoutSeconds = 1;
    config.attempts = 3;
    config.servers.resize(2);
    const Clock::time_point zero{};
    for (const auto& [truncatedTry, sent] : {std::pair<std::size_t, std::size_t>{1, 2}, {2, 2}, {3, 4}}) {
        DnsSchedule schedule;
        schedule.Add(ResolverTries(config, 0), zero);
        std::size_t count = 0;
        while (const auto due = schedule.Take(zero)) {
            if (due->what == DnsDue::What::giveUp)
                break;
            ++count;
            if (due->number == truncatedTry)
                schedule.EndWithRound(due->query, due->number);
            schedule.TryFailed(due->query, due->number);  // each connection refused
        }
        EXPECT_EQ(count, sent) << "truncated at try " << truncatedTry;
        EXPECT_TRUE(schedule.Over(0));
    }
}

}  // namespace
