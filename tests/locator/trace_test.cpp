#include "locator/trace.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

TEST(TraceEscape, LeavesNoByteThatEndsALineOrReachesTheTerminal)
{
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"dc1.corp.example", "dc1.corp.example"},
        {"a\nb", "a\\x0Ab"},
        {"\r", "\\x0D"},
        {"\x1b[2J", "\\x1B[2J"},
        {"\xff", "\\xFF"},
        {"\xc3\xa9", "\\xC3\\xA9"},  // not ASCII, even as UTF-8
        {"\\\\DC1", "\\\\\\\\DC1"},
        {"two words", "two\\x20words"},
        {"\t\x7f", "\\x09\\x7F"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"key=value", "key=value"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TraceEscape(c.bytes), c.text) << c.text;
}

// The lines a trace writes to a pipe, and the pipe's other end.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe(ends), 0); }
    ~Pipe() { close(ends[0]); }
    std::string Read() const
    {
        char buffer[4096];
        const ssize_t got = read(ends[0], buffer, sizeof buffer);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
    }
    int ends[2] = {-1, -1};
};

TEST(Trace, WritesOneLineAnEventWithItsAttemptAndEscapedValues)
{
    Pipe pipe;
    {
        Trace trace(pipe.ends[1]);
        ASSERT_TRUE(trace.on());
        trace.BeginAttempt(7);
        trace.Start("ping-reply").Add("name", "\\\\DC\n1").Add("count", 3LL).Ms("ms", std::chrono::microseconds(1234567));
    }
    const std::string line = pipe.Read();
    const std::regex form(R"(\[[0-9]+\] [0-9]+\.[0-9]{6} attempt 7 \+[0-9]+\.[0-9]{3} ms )"
                          R"(ping-reply name=\\\\\\\\DC\\x0A1 count=3 ms=1234\.567\n)");
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    EXPECT_EQ(line.substr(1, line.find(']') - 1), std::to_string(getpid()));
}

TEST(Trace, OffWritesNothing)
{
    Pipe pipe;
    {
        Trace trace(-1);
        EXPECT_FALSE(trace.on());
        EXPECT_FALSE(Tracing(&trace));
        EXPECT_FALSE(Tracing(nullptr));
        trace.Start("question").Add("domain", "x");
    }
    close(pipe.ends[1]);
    EXPECT_EQ(pipe.Read(), "");
}

TEST(Trace, MillisecondsKeepTheirLeadingZeros)
{
    EXPECT_EQ(MillisecondsText(std::chrono::microseconds(5)), "0.005");
    EXPECT_EQ(MillisecondsText(std::chrono::microseconds(2050)), "2.050");
    EXPECT_EQ(MillisecondsText(std::chrono::seconds(5)), "5000.000");
}

TEST(Trace, NamesErrnoValuesAsTheHeadersDo)
{
    const struct {
        int error;
        const char* name;
    } cases[] = {
        {ECONNREFUSED, "ECONNREFUSED"}, {EHOSTUNREACH, "EHOSTUNREACH"}, {ENETUNREACH, "ENETUNREACH"},
        {EPERM, "EPERM"},               {ENOBUFS, "ENOBUFS"},           {EAGAIN, "EAGAIN"},
        {EMFILE, "EMFILE"},             {0, "0"},                       {-5, "errno--5"},
        {100000, "errno-100000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrnoName(c.error), c.name) << c.error;
}

TEST(Trace, NetbiosNamesLoseTheConsolesBackslashesOnly)
{
    EXPECT_EQ(WithoutBackslashes("\\\\DC1"), "DC1");
    EXPECT_EQ(WithoutBackslashes("\\\\\\\\DC1"), "\\\\DC1");  // one pair only
    EXPECT_EQ(WithoutBackslashes("\\DC1"), "\\DC1");
    EXPECT_EQ(WithoutBackslashes("dc1.corp.example"), "dc1.corp.example");
    EXPECT_EQ(WithoutBackslashes(""), "");
}

TEST(Trace, PercentilesAreTheNearestRank)
{
    using std::chrono::milliseconds;
    const std::vector<Clock::duration> one = {milliseconds(7)};
    std::vector<Clock::duration> hundred;
    for (int i = 1; i <= 100; ++i)
        hundred.push_back(milliseconds(i));
    const std::vector<Clock::duration> four = {milliseconds(1), milliseconds(2), milliseconds(3), milliseconds(40)};
    const struct {
        const std::vector<Clock::duration>& times;
        int percent;
        milliseconds expected;
    } cases[] = {
        {one, 50, milliseconds(7)},      {one, 99, milliseconds(7)},       {hundred, 50, milliseconds(50)},
        {hundred, 90, milliseconds(90)}, {hundred, 99, milliseconds(99)},  {hundred, 100, milliseconds(100)},
        {hundred, 0, milliseconds(1)},   {four, 50, milliseconds(2)},      {four, 90, milliseconds(40)},
        {four, 75, milliseconds(3)},     {four, 76, milliseconds(40)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Percentile(c.times, c.percent), c.expected) << c.times.size() << " " << c.percent;
}

// The run's lines are told from an attempt's by "run" in place of "attempt N", with the
// milliseconds since the trace began; a list keeps each value's commas apart from its own.
TEST(Trace, WritesTheRunsLinesAndLists)
{
    Pipe pipe;
    {
        Trace trace(pipe.ends[1]);
        trace.StartOfRun("run-start").AddList("arguments", {"brelvix", "a,b c", "", "\n"});
    }
    const std::string line = pipe.Read();
    const std::regex form(R"(\[[0-9]+\] [0-9]+\.[0-9]{6} run \+[0-9]+\.[0-9]{3} ms )"
                          R"(run-start arguments=brelvix,a\\x2Cb\\x20c,,\\x0A\n)");
    EXPECT_TRUE(std::regex_match(line, form)) << line;
}

// The tally counts each controller's and DNS server's datagrams and replies as their events
// are written, the reply times those events give, and nothing of other events or of the run's.
TEST(Trace, TalliesTheExchangesItsEventsTell)
{
    Pipe pipe;
    Trace trace(pipe.ends[1]);
    IpAddress first;
    first.family = AF_INET;
    first.bytes[0] = 192;
    first.bytes[3] = 1;
    trace.Start("ping-sent").Add("address", first).Add("datagram", 1LL);
    trace.Start("ping-sent").Add("address", first).Add("datagram", 2LL);
    trace.Start("ping-reply").Add("address", first).Add("verdict", "accepted").Ms("ms", std::chrono::milliseconds(3));
    trace.Start("ping-refused").Add("address", "192.0.0.2").Add("error", "ECONNREFUSED");
    trace.Start("ping-turn-over").Add("address", first);
    trace.Start("dns-sent").Add("server", "127.0.0.26#5353").Add("transport", "udp");
    trace.Start("dns-response").Add("server", "127.0.0.26#5353").Ms("ms", std::chrono::microseconds(250));
    trace.Start("dns-dropped").Add("server", "127.0.0.26#5353");
    trace.Start("dns-refused").Add("server", "127.0.0.26#5353").Add("error", "EHOSTUNREACH");
    trace.StartOfRun("run-controller").Add("address", first).Add("sent", 99LL);
    trace.NoteAttempt(2453, std::chrono::milliseconds(5));
    const Trace::Tally& tally = trace.RunTally();
    ASSERT_EQ(tally.controllers.size(), 2u);
    const Trace::Exchanges& pinged = tally.controllers.at("192.0.0.1");
    EXPECT_EQ(pinged.sent, 2);
    EXPECT_EQ(pinged.replies, 1);
    EXPECT_EQ(pinged.refused, 0);
    EXPECT_EQ(pinged.times, std::vector<Clock::duration>{std::chrono::milliseconds(3)});
    EXPECT_EQ(tally.controllers.at("192.0.0.2").refused, 1);
    ASSERT_EQ(tally.dnsServers.size(), 1u);
    const Trace::Exchanges& asked = tally.dnsServers.at("127.0.0.26#5353");
    EXPECT_EQ(asked.sent, 1);
    EXPECT_EQ(asked.replies, 1);
    EXPECT_EQ(asked.refused, 1);
    EXPECT_EQ(asked.times, std::vector<Clock::duration>{std::chrono::microseconds(250)});
    ASSERT_EQ(tally.attempts.size(), 1u);
    EXPECT_EQ(tally.attempts[0].first, 2453);
}

// Off, nothing is counted either: the tally costs a run without a trace nothing.
TEST(Trace, OffTalliesNothing)
{
    Trace trace(-1);
    trace.Start("ping-sent").Add("address", "192.0.0.1");
    EXPECT_TRUE(trace.RunTally().controllers.empty());
}

}  // namespace
