// The tool's fixed console texts, as they arrive on a redirected channel (CR LF line ends).
#pragma once

#include <cstdint>
#include <string>

#include "run.h"

#include <gtest/gtest.h>

inline const std::string banner =
    "\r\nBrelvix V01.00.01cpp  Brelvix Project (brelvix@example.org) September 2001\r\n\r\n";

inline const std::string usage =
    "Usage:\r\n Brelvix domain count\r\n\r\n"
    "   domain        Domain to test\r\n"
    "   count         Number of times to test\r\n"
    "\r\n\r\n"
    " \r\n"
    " If you have improvement ideas, bugs, or just wish to say Hi, I\r\n"
    " receive email 24x7 and read it in a semi-regular timeframe.\r\n"
    " You can usually find me at brelvix@example.org\r\n\r\n";

inline const std::string runStart =
    banner + "Converting domain name to UNICODE...\r\nTesting...\r\n";

// Standard error of a whole run, up to the elapsed-time line.
inline std::string RunErrors(std::uint32_t runs, std::uint32_t goods, std::uint32_t errors)
{
    return runStart + "\r\n\r\nStatistics:\r\n" +
           "  Total Runs    : " + std::to_string(runs) + "\r\n" +
           "  Total Goods   : " + std::to_string(goods) + "\r\n" +
           "  Total Errors  : " + std::to_string(errors) + "\r\n";
}

// One lookup line per attempt, numbered from 0, each with the same text after the number.
inline std::string Lines(std::uint32_t count, const std::string& afterNumber)
{
    std::string lines;
    for (std::uint32_t i = 0; i < count; ++i)
        lines += std::to_string(i) + afterNumber;
    return lines;
}

// Splits standard error of a run at its last line, the elapsed time: what comes before goes
// to before, and the line must be "  Elapsed Time   : N seconds" with N a plain whole number
// of seconds that the run's own wall time allows. The tool counts whole seconds of the
// calendar clock between its start and its end, so a run of w seconds may say up to floor(w) + 1
// (it may cross one more second boundary than it lasts); no less is held, since w also holds
// the process's start and exit (under Wine, seconds of them). Comparing this figure across
// runs or with a fixed one would test the clock, not the tool.
inline ::testing::AssertionResult SplitAtElapsed(const RunResult& run, std::string& before)
{
    const std::string label = "  Elapsed Time   : ";
    const std::string tail = " seconds\r\n";
    const std::size_t at = run.err.rfind(label);
    if (at == std::string::npos || run.err.size() < at + label.size() + tail.size() ||
        run.err.compare(run.err.size() - tail.size(), tail.size(), tail) != 0)
        return ::testing::AssertionFailure() << "no elapsed-time line at the end: "
                                             << ::testing::PrintToString(run.err);
    const std::string digits =
        run.err.substr(at + label.size(), run.err.size() - at - label.size() - tail.size());
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return ::testing::AssertionFailure() << "elapsed seconds not a plain number: "
                                             << ::testing::PrintToString(digits);
    const long allowed = static_cast<long>(run.seconds) + 1;
    if (std::stol(digits) > allowed)
        return ::testing::AssertionFailure() << "elapsed " << digits << " s in a run of "
                                             << run.seconds << " s (at most " << allowed << ")";
    before = run.err.substr(0, at);
    return ::testing::AssertionSuccess();
}

// Checks standard error of a run against RunErrors(...) followed by an elapsed-time line
// that the run's wall time allows (SplitAtElapsed).
inline ::testing::AssertionResult HasRunErrors(const RunResult& run, const std::string& expected)
{
    std::string before;
    ::testing::AssertionResult split = SplitAtElapsed(run, before);
    if (!split)
        return split;
    if (before != expected)
        return ::testing::AssertionFailure() << "stderr differs before the elapsed time:\n"
                                             << ::testing::PrintToString(run.err);
    return ::testing::AssertionSuccess();
}
