// Domain names as typed: checked as DNS names, compared as DNS compares them.

#include "locator/domain_name.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// An accepted name comes back in the case it was typed, without its one final dot; a refused one
// gives nullopt.
TEST(CheckedDomainName, TakesDnsNamesOnly)
{
    const std::string label63(63, 'a');
    // Three labels of 63 with their dots make 192 bytes, and 61 more reach 253. The row with one
    // more b has a last label of 62, still within the 63 a label may have, so only the total of
    // 254 can refuse it. The row with a final dot is 254 bytes long too but passes, since that dot
    // is not counted.
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(longest.size(), 253u);
    const struct {
        std::string name;
        std::optional<std::string> expected;  // empty: refused
    } cases[] = {
        {"corp.example.test", "corp.example.test"},
        {"corp.example.test.", "corp.example.test"},
        {"CORPNET", "CORPNET"},
        {"caf\xc3\xa9.example", "caf\xc3\xa9.example"},
        {label63 + ".test", label63 + ".test"},
        {longest, longest},
        {longest + ".", longest},
        {longest + "b", std::nullopt},
        {std::string(64, 'a') + ".test", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"corp..test", std::nullopt},
        {".corp.test", std::nullopt},
        {"corp.test..", std::nullopt},
        {"corp\ttest", std::nullopt},
        {"corp\x1b[2J", std::nullopt},
        {"corp\x7f", std::nullopt},
        {"corp\xc2\x85", std::nullopt},          // NEL, a C1 control
        {"corp\xef\xbf\xbd.test", std::nullopt},  // what an invalid byte was widened to
        {"corp\\.test", std::nullopt},           // DNS libraries read backslashes as escapes
        {"corp.test\\", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckedDomainName(c.name), c.expected) << c.name;
    }
}

}  // namespace

// A second final dot makes the names differ. Being the same says nothing about being lawful: an
// empty name equals a lone dot here, though CheckedDomainName refuses both.
TEST(SameDomainName, IgnoresAsciiCaseAndOneFinalDot)
{
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"corp.example.test", "CORP.Example.Test", true},
        {"corp.example.test.", "corp.example.test", true},
        {"corp.example.test", "corp.example.test..", false},
        {"corp.example.test", "corp.example.tes", false},
        {"caf\xc3\xa9.test", "CAF\xc3\x89.test", false},  // only ASCII letters fold
        {"", ".", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SameDomainName(c.a, c.b), c.same) << c.a << " / " << c.b;
}
