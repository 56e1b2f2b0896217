// The ping schedule on a clock the test gives, without a socket: when each address's turn
// ends, which datagrams go again when, and when the wait is woken.

#include "locator/pings.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

Clock::time_point At(int ms)
{
    return t0 + std::chrono::milliseconds(ms);
}

std::optional<int> Ms(std::optional<Clock::time_point> at)
{
    if (!at)
        return std::nullopt;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*at - t0).count());
}

// What the schedule is told, in order, on the test's clock.
struct Told {
    enum What { sent, notSent, resent, ended, closed } what;
    int ms;
    std::size_t ping = 0;  // resent, ended, closed
};

struct Row {
    const char* name;
    std::vector<Told> told;
    bool turnsToCome;
    int nowMs;
    int untilMs;
    bool turnOver;
    std::vector<std::size_t> due;
    std::optional<int> wakeMs;
};

PingSchedule Build(const Row& row)
{
    PingSchedule schedule;
    for (const Told& told : row.told) {
        switch (told.what) {
        case Told::sent:
        case Told::notSent:
            schedule.Add(At(told.ms), told.what == Told::sent);
            break;
        case Told::resent:
            schedule.Resent(told.ping, At(told.ms));
            break;
        case Told::ended:
            schedule.Ended(told.ping, At(told.ms));
            break;
        case Told::closed:
            schedule.Closed(told.ping);
            break;
        }
    }
    schedule.SetTurnsToCome(row.turnsToCome);
    return schedule;
}

const std::optional<int> never;

const Row rows[] = {
    {"no ping yet", {}, true, 0, 5000, true, {}, never},
    {"the turn runs 0.4 s", {{Told::sent, 0}}, true, 399, 5000, false, {}, 400},
    {"the turn is over at 0.4 s", {{Told::sent, 0}}, true, 400, 5000, true, {}, never},
    {"a ping that could not be sent has no turn", {{Told::notSent, 0}}, true, 0, 5000, true, {}, never},
    // Addresses still to come: nothing is sent again, however long the wait.
    {"addresses still to come", {{Told::sent, 0}, {Told::sent, 400}}, true, 3000, 5000, true, {}, never},
    {"every address had its turn: the first is due again", {{Told::sent, 0}, {Told::sent, 400}}, false, 400, 5000,
     false, {0}, 400},
    {"the second datagram 0.4 s after the first", {{Told::sent, 0}}, false, 399, 5000, false, {}, 400},
    {"the third 0.8 s after the second", {{Told::sent, 0}, {Told::resent, 400, 0}}, false, 400, 5000, true, {},
     1200},
    {"the third is due at 1.2 s", {{Told::sent, 0}, {Told::resent, 400, 0}}, false, 1200, 5000, true, {0}, 1200},
    {"three datagrams in all", {{Told::sent, 0}, {Told::resent, 400, 0}, {Told::resent, 1200, 0}}, false, 9000,
     10000, true, {}, never},
    // Due, and not sent yet: the wait is not held (it is sent as the wait's sockets are served).
    {"a datagram overdue wakes at once", {{Told::sent, 0}}, false, 700, 5000, true, {0}, 700},
    {"a refusal ends the turn and the datagrams", {{Told::sent, 0}, {Told::ended, 100, 0}}, false, 100, 5000, true,
     {}, never},
    {"a ping closed for a descriptor keeps its turn", {{Told::sent, 0}, {Told::closed, 100, 0}}, false, 100, 5000,
     false, {}, 400},
    {"the earliest of two pings wakes the wait: the later one's", {{Told::sent, 0}, {Told::resent, 400, 0}, {Told::sent, 500}},
     false, 600, 5000, false, {}, 900},
    {"the earliest of two pings wakes the wait: the first one's",
     {{Told::sent, 0}, {Told::resent, 400, 0}, {Told::sent, 400}, {Told::resent, 800, 1}}, false, 900, 5000, true, {},
     1200},
    {"a clock already past the listening's end", {{Told::sent, 0}, {Told::sent, 400}}, false, 6000, 5000, true, {},
     never},
    {"nothing is due at the listening's end", {{Told::sent, 0}}, false, 300, 400, false, {}, never},
};

TEST(PingSchedule, Table)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PingSchedule schedule = Build(row);
        EXPECT_EQ(schedule.TurnOver(At(row.nowMs)), row.turnOver);
        EXPECT_EQ(schedule.DueAt(At(row.nowMs), At(row.untilMs)), row.due);
        EXPECT_EQ(Ms(schedule.Wake(At(row.nowMs), At(row.untilMs))), row.wakeMs);
    }
}

// The schedule run as the attempt's wait runs it, on its own clock: silent addresses pinged
// in turn, each sent again when due, each wake the schedule's.
std::vector<std::string> SilentAddresses(int addresses, int untilMs)
{
    PingSchedule schedule;
    std::vector<std::string> sends;
    int pinged = 0;
    Clock::time_point now = t0;
    for (int wakes = 0; wakes < 100; ++wakes) {
        if (schedule.TurnOver(now) && pinged < addresses) {
            schedule.Add(now, true);
            sends.push_back(std::to_string(pinged++) + "@" + std::to_string(*Ms(now)));
            continue;
        }
        schedule.SetTurnsToCome(pinged < addresses);
        for (const std::size_t ping : schedule.DueAt(now, At(untilMs))) {
            schedule.Resent(ping, now);
            sends.push_back(std::to_string(ping) + "@" + std::to_string(*Ms(now)));
        }
        const auto wake = schedule.Wake(now, At(untilMs));
        if (!wake)
            return sends;
        EXPECT_GT(*wake, now);
        now = *wake;
    }
    ADD_FAILURE() << "woken over and over";
    return sends;
}

TEST(PingSchedule, SilentAddressesEachGetThreeDatagrams)
{
    EXPECT_EQ(SilentAddresses(1, 5000), (std::vector<std::string>{"0@0", "0@400", "0@1200"}));
    EXPECT_EQ(SilentAddresses(2, 5000), (std::vector<std::string>{"0@0", "1@400", "0@400", "1@800", "0@1200", "1@1600"}));
    // The third address has its turn at 0.8 s: only then do the first two go again.
    EXPECT_EQ(SilentAddresses(3, 5000), (std::vector<std::string>{"0@0", "1@400", "2@800", "0@800", "1@800", "2@1200",
                                                                  "0@1600", "1@1600", "2@2000"}));
    // Nothing after the listening ends.
    EXPECT_EQ(SilentAddresses(2, 1000), (std::vector<std::string>{"0@0", "1@400", "0@400", "1@800"}));
}

}  // namespace
