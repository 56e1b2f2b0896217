// DNS names as the locator keeps them: compared, spelt for c-ares, read from dotted text.

#include "locator/dns_name.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(DnsName, ComparesAsciiCaseOnlyAndSpellsForCares)
{
    const struct {
        std::vector<std::string> a, b;
        bool same;
    } comparisons[] = {
        {{"Corp", "TEST"}, {"corp", "test"}, true},
        {{"caf\xc3\xa9"}, {"CAF\xc3\x89"}, false},  // only ASCII letters fold
        {{"caf\xc3\xa9"}, {"CAF\xc3\xa9"}, true},
        {{"a.b"}, {"a", "b"}, false},
        {{"a", "b"}, {"a", "b", "c"}, false},
        {{"@"}, {"`"}, false},  // 0x40 and 0x60 are no letters
    };
    for (const auto& c : comparisons)
        EXPECT_EQ(SameName({c.a}, {c.b}), c.same) << DottedName({c.a}) << " / " << DottedName({c.b});

    const struct {
        std::vector<std::string> labels;
        std::string text;
    } spellings[] = {
        {{"corp", "test"}, "corp.test"},
        {{"dc.one", "test"}, "dc\\.one.test"},
        {{"a\\b"}, "a\\\\b"},
        {{"caf\xc3\xa9"}, "caf\xc3\xa9"},  // raw bytes, as c-ares sends them
        {{"\\195"}, "\\\\195"},            // a backslash and digits: no \DDD for c-ares to read
    };
    for (const auto& c : spellings)
        EXPECT_EQ(AresQueryText({c.labels}), c.text);
    EXPECT_EQ(NameFromDotted("caf\xc3\xa9.example").labels, (std::vector<std::string>{"caf\xc3\xa9", "example"}));
    EXPECT_EQ(WireLength(NameFromDotted("corp.test")), 11u);
}

}  // namespace
