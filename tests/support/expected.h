// The tool's fixed console texts, as they arrive on a redirected channel (CR LF line ends).
#pragma once

#include <cstdint>
#include <string>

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

// Checks standard error of a run against RunErrors(...) followed by an elapsed-time line,
// whose seconds are compared as a number, within [0, maxSeconds].
inline ::testing::AssertionResult HasRunErrors(const std::string& err, const std::string& expected,
                                               int maxSeconds)
{
    const std::string label = "  Elapsed Time   : ";
    const std::string tail = " seconds\r\n";
    if (err.compare(0, expected.size(), expected) != 0)
        return ::testing::AssertionFailure() << "stderr differs before the elapsed time:\n"
                                             << ::testing::PrintToString(err);
    const std::string last = err.substr(expected.size());
    if (last.compare(0, label.size(), label) != 0 || last.size() < label.size() + tail.size() ||
        last.compare(last.size() - tail.size(), tail.size(), tail) != 0)
        return ::testing::AssertionFailure() << "no elapsed-time line at the end: "
                                             << ::testing::PrintToString(last);
    const std::string digits =
        last.substr(label.size(), last.size() - label.size() - tail.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return ::testing::AssertionFailure() << "elapsed seconds not a plain number: " << digits;
    if (std::stoi(digits) > maxSeconds)
        return ::testing::AssertionFailure() << "elapsed " << digits << " s, more than "
                                             << maxSeconds;
    return ::testing::AssertionSuccess();
}
