/*
 * Checks the text a Trace writes and the figures a Tally and a TimeHistogram keep, by feeding each
 * known input and comparing what comes out. Where a trace's output matters, the Trace writes to a
 * pipe inside an inner scope, and the pipe is read only after that scope has ended. The tally is
 * checked through text as well, by TraceRunSummary for a whole run and by FatesText for the
 * attempt under way. The histogram is compared with percentiles worked out by hand. Each test
 * builds its own objects, so their order does not matter.
 */
#include "locator/trace.h"

#include <cerrno>
#include <cmath>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

// Printable ASCII passes through, except the backslash, which is doubled, and the space, '=', ','
// and '"', which a key=value line needs for itself. Other bytes become \x and two upper-case hex
// digits, so a newline reads \x0A.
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
        {"key=value", "key\\x3Dvalue"},  // one '=' a pair, for a logfmt reader
        {"say \"hi\"", "say\\x20\\x22hi\\x22"},
        {"", ""},
    };
    // The escaped text labels a failure, since the raw bytes could upset the terminal that shows
    // it.
    for (const auto& c : cases)
        EXPECT_EQ(TraceEscape(c.bytes), c.text) << c.text;
}

// The lines a trace writes to a pipe, and the pipe's other end.
struct Pipe {
    // EXPECT, because googletest's ASSERT macros cannot be used in a constructor. After a failure
    // both ends stay -1.
    Pipe() { EXPECT_EQ(pipe(ends), 0); }
    // Only the read end is closed here; a test that hands the write end to no working trace closes
    // it itself.
    ~Pipe() { close(ends[0]); }
    // Does a single read, which returns what the pipe holds, up to 4096 bytes, without waiting for
    // end of file. With the pipe empty and a write end open it would block, so the writing must be
    // done first. End of file and an error both give "".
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
        // The name's newline must come out as \x0A, or one event would span two lines. 1234567
        // microseconds read as 1234.567 ms.
        trace.Start("ping-reply").Add("name", "\\\\DC\n1").Add("count", 3LL).Ms("ms", std::chrono::microseconds(1234567));
    }
    const std::string line = pipe.Read();
    const std::regex form(R"(\[[0-9]+\] [0-9]+\.[0-9]{6} attempt 7 \+[0-9]+\.[0-9]{3} ms )"
                          R"(ping-reply name=\\\\\\\\DC\\x0A1 count=3 ms=1234\.567\n)");
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    // The pattern accepts any digits between the brackets; this holds them to this process's id.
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
        // An event must still be startable and take fields when the trace is off, as callers may
        // not have checked first.
        trace.Start("question").Add("domain", "x");
    }
    // With the last write end closed, the read meets end of file at once instead of blocking on an
    // empty pipe.
    close(pipe.ends[1]);
    EXPECT_EQ(pipe.Read(), "");
}

TEST(Trace, MillisecondsKeepTheirLeadingZeros)
{
    // Without padding to three digits, 5 microseconds would read as 0.5 ms.
    EXPECT_EQ(MillisecondsText(std::chrono::microseconds(5)), "0.005");
    EXPECT_EQ(MillisecondsText(std::chrono::microseconds(2050)), "2.050");
    EXPECT_EQ(MillisecondsText(std::chrono::seconds(5)), "5000.000");
}

TEST(Trace, NamesErrnoValuesAsTheHeadersDo)
{
    // Zero is plain "0", and a number without a known name is "errno-" and the number, hence the
    // two dashes for -5.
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

// The nearest rank, as an exact list of the times gives it: exact below 1.024 ms, within
// 0.1 % above, however many times there are.
TEST(TimeHistogram, PercentilesAreTheNearestRankWithinATenthOfAPercent)
{
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    const auto filled = [](const std::vector<Clock::duration>& times) {
        TimeHistogram histogram;
        for (const Clock::duration time : times)
            histogram.Add(time);
        return histogram;
    };
    std::vector<Clock::duration> hundred, hundredMicros;
    // The second list runs from 10 to 1000 microseconds, all below 1.024 ms, so its rows take the
    // exact comparison.
    for (int i = 1; i <= 100; ++i) {
        hundred.push_back(milliseconds(i));
        hundredMicros.push_back(microseconds(i * 10));
    }
    const std::vector<Clock::duration> one = {milliseconds(7)};
    const std::vector<Clock::duration> four = {milliseconds(1), milliseconds(2), milliseconds(3), milliseconds(40)};
    const std::vector<Clock::duration> spread = {microseconds(5), milliseconds(1501), std::chrono::seconds(7),
                                                 std::chrono::hours(3)};
    const struct {
        // A reference, so the lists above must outlive the table.
        const std::vector<Clock::duration>& times;
        int percent;
        Clock::duration expected;
    } cases[] = {
        {one, 50, milliseconds(7)},         {one, 99, milliseconds(7)},
        {hundred, 50, milliseconds(50)},    {hundred, 90, milliseconds(90)},
        {hundred, 99, milliseconds(99)},    {hundred, 100, milliseconds(100)},
        {hundred, 0, milliseconds(1)},      {four, 50, milliseconds(2)},
        {four, 90, milliseconds(40)},       {four, 75, milliseconds(3)},
        {four, 76, milliseconds(40)},       {hundredMicros, 50, microseconds(500)},
        {hundredMicros, 99, microseconds(990)}, {spread, 50, milliseconds(1501)},
        {spread, 75, std::chrono::seconds(7)},  {spread, 100, std::chrono::hours(3)},
    };
    // The rank is percent times count over 100, rounded up, and at least 1. Of four times, 75
    // gives rank 3, the 3 ms; 76 gives 3.04, so rank 4, the 40 ms.
    for (const auto& c : cases) {
        const TimeHistogram histogram = filled(c.times);
        const double got = std::chrono::duration<double>(histogram.Percentile(c.percent)).count();
        const double wanted = std::chrono::duration<double>(c.expected).count();
        if (c.expected < microseconds(1024))
            EXPECT_EQ(histogram.Percentile(c.percent), c.expected) << c.times.size() << " " << c.percent;
        else
            EXPECT_NEAR(got, wanted, wanted * 0.001) << c.times.size() << " " << c.percent;
    }
    const TimeHistogram histogram = filled(spread);
    EXPECT_EQ(histogram.Count(), 4u);
    EXPECT_EQ(histogram.Min(), microseconds(5));
    EXPECT_EQ(histogram.Max(), std::chrono::hours(3));
    // The limits fall between the times held: 5 us lies under 1 ms; 1501 ms and 7 s join it under
    // 10 s; 3 h only under 4 h.
    EXPECT_EQ(histogram.CountAtMost(milliseconds(1)), 1u);
    EXPECT_EQ(histogram.CountAtMost(std::chrono::seconds(10)), 3u);
    EXPECT_EQ(histogram.CountAtMost(std::chrono::hours(4)), 4u);
}

// Every bucket's middle is within 0.1 % of each time it holds, from a microsecond to a day,
// and the memory it takes does not grow with the count.
TEST(TimeHistogram, EveryTimeIsWithinATenthOfAPercentOfItsBucketsMiddle)
{
    // The added 1 keeps the loop moving, since 1 * 1.37 truncates back to 1. The values run 1, 2,
    // 3, 5 and so on.
    for (std::uint64_t micros = 1; micros < 86400ull * 1000 * 1000; micros = micros * 1.37 + 1) {
        for (const std::uint64_t time : {micros, micros + 1, micros * 2 - 1}) {
            TimeHistogram histogram;
            histogram.Add(std::chrono::microseconds(1));  // so that min and max do not clamp
            histogram.Add(std::chrono::microseconds(time));
            // Time is at most micros * 2 - 1, just under 48 hours, so it is the middle of three
            // and percentile 50 picks it.
            histogram.Add(std::chrono::hours(48));
            const double middle = static_cast<double>(
                std::chrono::duration_cast<std::chrono::microseconds>(histogram.Percentile(50)).count());
            // Below 1000 microseconds the allowance is under one, so the whole numbers must be
            // equal.
            EXPECT_LE(std::abs(middle - static_cast<double>(time)), static_cast<double>(time) * 0.001) << time;
        }
    }
}

// The run's lines are told from an attempt's by "run" in place of "attempt N", with the
// milliseconds since the trace began; a list keeps each value's commas apart from its own.
TEST(Trace, WritesTheRunsLinesAndLists)
{
    Pipe pipe;
    {
        Trace trace(pipe.ends[1]);
        // The empty argument shows as two commas in a row, and the comma inside "a,b c" as \x2C.
        trace.StartOfRun("run-start").AddList("arguments", {"brelvix", "a,b c", "", "\n"});
    }
    const std::string line = pipe.Read();
    const std::regex form(R"(\[[0-9]+\] [0-9]+\.[0-9]{6} run \+[0-9]+\.[0-9]{3} ms )"
                          R"(run-start arguments=brelvix,a\\x2Cb\\x20c,,\\x0A\n)");
    EXPECT_TRUE(std::regex_match(line, form)) << line;
}

// The run's lines are the tally's figures, each pair with one '=', each figure once; a
// controller that answered every ping late tells both its times.
TEST(Trace, WritesTheRunsSummaryFromTheTally)
{
    Pipe pipe;
    {
        Trace trace(pipe.ends[1]);
        Tally tally;
        IpAddress dc;
        dc.family = AF_INET;
        dc.bytes[0] = 192;
        dc.bytes[3] = 1;
        DnsServer server;
        server.address = dc;
        server.port = 5353;
        for (int attempt = 0; attempt < 3; ++attempt) {
            tally.PingStarted(dc);
            for (int datagram = 0; datagram < 3; ++datagram)
                tally.PingSent(dc);
            // Counted under ignored only: replies stays 3, and its 1 ms does not pull the medians
            // down.
            tally.PingReply(dc, PingVerdict::ignored, std::chrono::milliseconds(1), std::chrono::milliseconds(1));
            tally.PingReply(dc, PingVerdict::accepted, std::chrono::milliseconds(1501), std::chrono::milliseconds(301));
            tally.DnsSent(server);
            // Code 5 is a reply that shows as REFUSED under rcodes, while refused stays 0.
            tally.DnsResponse(server, 5, std::chrono::microseconds(250));
            tally.Attempt(0, "NERR_Success", std::chrono::milliseconds(1502));
        }
        tally.PingNotSent(dc, EPERM);
        tally.DnsAbandoned(server);
        TraceRunSummary(trace, tally);
    }
    const std::string text = pipe.Read();
    // The medians come from histogram buckets, so 1501 ms may print slightly off; the pattern
    // allows 1500.000 to 1501.999.
    const std::regex controller(R"(run-controller address=192\.0\.0\.1 pings=3 no-socket=0 sent=9 not-sent=1 )"
                                R"(not-sent-errors=EPERM:1 refused=0 replies=3 ignored=3 attempts-answered=3 )"
                                R"(silent=0 closed=0 median-first=150[01]\.[0-9]{3} median-last=30[01]\.[0-9]{3}\n)");
    EXPECT_TRUE(std::regex_search(text, controller)) << text;
    const std::regex server(R"(run-dns-server server=192\.0\.0\.1#5353 sent=3 not-sent=0 refused=0 replies=3 )"
                            R"(rcodes=REFUSED:3 dropped=0 silent=0 abandoned=1 median-last=0\.250\n)");
    EXPECT_TRUE(std::regex_search(text, server)) << text;
    // The closing newline proves that no field follows attempts.
    EXPECT_NE(text.find(" run-status status=0 status-name=NERR_Success attempts=3\n"), std::string::npos) << text;
}

}  // namespace

namespace {

// An attempt's fates are its own: the next attempt starts with none, of the controllers and
// of the name servers alike; within one, each fate of an address once.
TEST(Tally, FatesAreEachAttemptsOwn)
{
    Tally tally;
    IpAddress address;
    address.family = AF_INET;
    address.bytes[0] = 127;
    address.bytes[3] = 27;
    tally.BeginAttempt();
    tally.NoteFate(Tally::Of::nameServers, address, {Fate::Kind::refused, ECONNREFUSED});
    // The same fate again must not add a second entry to the text.
    tally.NoteFate(Tally::Of::nameServers, address, {Fate::Kind::refused, ECONNREFUSED});
    // The number beside the kind is a datagram count for silent, but an errno for refused.
    tally.NoteFate(Tally::Of::controllers, address, {Fate::Kind::silent, 3});
    EXPECT_EQ(FatesText(tally, Tally::Of::nameServers), "refused:ECONNREFUSED@127.0.0.27");
    EXPECT_EQ(FatesText(tally, Tally::Of::controllers), "silent-after-3@127.0.0.27");
    tally.BeginAttempt();
    EXPECT_EQ(FatesText(tally, Tally::Of::nameServers), "");
    EXPECT_EQ(FatesText(tally, Tally::Of::controllers), "");
}

}  // namespace
