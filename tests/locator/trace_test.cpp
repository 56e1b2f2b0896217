/*
 * Checks how values are escaped, what form a trace line takes and how durations are printed. The
 * line tests destroy the trace first, then look at what reached a pipe.
 */
#include "locator/trace.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

TEST(TraceEscape, LeavesNoByteThatEndsALineOrReachesTheTerminal)
{
    const struct {
        // A std::string carries its length, so the row with an embedded NUL keeps all three bytes.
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
        // A single read, which blocks while the pipe is empty and a write end is open; end of file
        // and an error both give "".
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
    // The value's two backslashes come out as four and its newline as \x0A, so the event stays on
    // one line; 1234567 microseconds read 1234.567.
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
    // The trace was given -1, not this end, so the test closes it: otherwise the read of an empty
    // pipe would block.
    close(pipe.ends[1]);
    EXPECT_EQ(pipe.Read(), "");
}

TEST(Trace, MillisecondsKeepTheirLeadingZeros)
{
    EXPECT_EQ(MillisecondsText(std::chrono::microseconds(5)), "0.005");
    // 2050 microseconds are 2 ms and 50 thousandths, which without padding would read 2.50.
    EXPECT_EQ(MillisecondsText(std::chrono::microseconds(2050)), "2.050");
    EXPECT_EQ(MillisecondsText(std::chrono::seconds(5)), "5000.000");
}

}  // namespace
