// The tool's console behaviour, byte for byte, against a scripted NetGetDCName.
// BRELVIX_TOOL names the command under test: the Linux scripted variant, or the Windows
// program under Wine with its stand-in netapi32.dll. Both must give the same bytes.

#include "support/expected.h"
#include "support/run.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A table of console runs, each checked for exact output. Each row becomes one parameterised test:
// the fixture takes the command from the environment and makes an empty temporary file, then the
// test body fills that file with the row's script, names it to the tool in BRELVIX_SCRIPT and
// compares status, stdout and stderr. A new case needs only a new row in the table.
struct ConsoleCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string script;  // answers of the scripted NetGetDCName, see tests/scripted/script.h
    std::string out;     // expected stdout
    std::string err;     // expected stderr, up to the elapsed-time line when status is 0
    int status = 0;
    // With stdout closed the run must still count its attempts and end with status 0: the row that
    // sets this expects 50 successes and 50 failures, and no output.
    bool closedStdout = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ConsoleCase; failure messages then show the case name instead of a dump of the object's bytes.
void PrintTo(const ConsoleCase& c, std::ostream* os)
{
    *os << c.name;
}

// Attempts are numbered from 0: a count of 2 gives "0)Error: 2453\r\n1)Error: 2453\r\n", and 0
// gives an empty string.
std::string ErrorLines(std::uint32_t count)
{
    std::string lines;
    for (std::uint32_t i = 0; i < count; ++i)
        lines += std::to_string(i) + ")Error: 2453\r\n";
    return lines;
}

// Runs that make one failing lookup per counted attempt, so stdout shows the count read.
ConsoleCase CountCase(const char* name, const char* count, std::uint32_t expected)
{
    // The one scripted answer serves every attempt. Status stays 0, so text that holds no number
    // is expected to run as a count of 0, not to bring up the usage text.
    return {name, {"corp.example", count}, "2453", ErrorLines(expected),
            RunErrors(expected, 0, expected)};
}

// Script answers start again when they run out: four answers over five attempts give attempt 4 the
// first one, DC1. Counts are expected modulo 2^32, so 4294967298 is 2 and -4294967295 is 1.
const std::vector<ConsoleCase> cases = {
    {"NoArguments", {}, "2453", "", banner + usage, 1},
    {"DomainOnly", {"corp.example"}, "2453", "", banner + usage, 1},
    {"CountZero", {"corp.example", "0"}, "2453", "", RunErrors(0, 0, 0)},
    CountCase("CountPlain", "3", 3),
    CountCase("CountLeadingWhiteSpace", " \t\n\v\f\r2", 2),
    CountCase("CountOtherControlByteIsNotSpace", "\x1c" "2", 0),
    CountCase("CountPlusSign", "+2", 2),
    CountCase("CountLeadingZeros", "007", 7),
    CountCase("CountTrailingText", "2abc", 2),
    CountCase("CountTrailingWord", "2 3", 2),
    CountCase("CountHexIsNotRead", "0x10", 0),
    CountCase("CountNoDigits", "abc", 0),
    CountCase("CountEmpty", "", 0),
    CountCase("CountLoneSign", "+", 0),
    CountCase("CountSpaceAfterSign", "- 1", 0),
    CountCase("CountTwoSigns", "+-1", 0),
    CountCase("CountMinusZero", "-0", 0),
    CountCase("CountWrapsToZero", "4294967296", 0),
    CountCase("CountWrapsPastZero", "4294967298", 2),
    CountCase("CountNegativeWraps", "-4294967295", 1),
    CountCase("CountLongDigitRun", "18446744073709551617", 1),
    {"SuccessLines", {"corp.example", "3"}, "0 \\\\DC1",
     "0) \\\\DC1\r\n1) \\\\DC1\r\n2) \\\\DC1\r\n", RunErrors(3, 3, 0)},
    {"MixedLinesInAttemptOrder", {"corp.example", "5"}, "0 \\\\DC1\n2453\n1460\n0 \\\\DC2",
     "0) \\\\DC1\r\n1)Error: 2453\r\n2)Error: 1460\r\n3) \\\\DC2\r\n4) \\\\DC1\r\n",
     RunErrors(5, 3, 2)},
    {"QuietModeKeepsFailures", {"corp.example", "4", "quiet"}, "0 \\\\DC1\n2453",
     "1)Error: 2453\r\n3)Error: 2453\r\n", RunErrors(4, 2, 2)},
    {"QuietModeAnyWords", {"corp.example", "2", "", "more"}, "0 \\\\DC1", "",
     RunErrors(2, 2, 0)},
    {"LargeStatus", {"corp.example", "1"}, "4294967295", "0)Error: 4294967295\r\n",
     RunErrors(1, 0, 1)},
    {"LatinOneNameIsOneByte", {"corp.example", "1"}, "0 \\\\CAF\\u00c9",
     "0) \\\\CAF\xc9\r\n", RunErrors(1, 1, 0)},
    {"NameAboveLatinOne", {"corp.example", "3"}, "0 \\\\A\\u0100B\n0 \\\\DC2\n2453",
     "0) \\\\A?B\r\n1) \\\\DC2\r\n2)Error: 2453\r\n", RunErrors(3, 2, 1)},
    {"SurrogatePairIsOneCharacter", {"corp.example", "1"}, "0 \\\\X\\ud83d\\ude00Y",
     "0) \\\\X?Y\r\n", RunErrors(1, 1, 0)},
    {"UnpairedSurrogates", {"corp.example", "1"}, "0 \\\\\\udc00X\\ud800",
     "0) \\\\?X?\r\n", RunErrors(1, 1, 0)},
    {"DomainIsWidened", {"caf\xc3\xa9.example", "1"}, "0 echo", "0) \\\\caf\xe9.example\r\n",
     RunErrors(1, 1, 0)},
    {"EmptyDomainIsNull", {"", "1"}, "0 echo", "0) \\\\(null)\r\n", RunErrors(1, 1, 0)},
    {"ClosedStdout", {"corp.example", "100"}, "0 \\\\DC1\n2453", "", RunErrors(100, 50, 50), 0,
     true},
};

class Console : public ::testing::TestWithParam<ConsoleCase> {
protected:
    void SetUp() override
    {
        tool_ = WordsOf("BRELVIX_TOOL");
        ASSERT_FALSE(tool_.empty()) << "BRELVIX_TOOL names no command";
        // A writable array, because mkstemp replaces the X's in place.
        char pattern[] = "/tmp/brelvix-script-XXXXXX";
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        // Only the name is needed from here on; the test body opens the file again by path.
        close(fd);
        scriptPath_ = pattern;
    }
    // GoogleTest calls this even when an assertion in SetUp has failed.
    void TearDown() override { std::remove(scriptPath_.c_str()); }

    std::vector<std::string> tool_;
    std::string scriptPath_;
};

TEST_P(Console, GivesExactBytes)
{
    const ConsoleCase& c = GetParam();
    std::ofstream(scriptPath_) << c.script << "\n";
    std::vector<std::string> command = tool_;
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());

    const RunResult run =
        ::Run(command, {{"BRELVIX_SCRIPT=" + scriptPath_}, c.closedStdout});

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    if (c.status == 0)
        EXPECT_TRUE(HasRunErrors(run, c.err));
    else
        EXPECT_EQ(run.err, c.err);
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Console, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
