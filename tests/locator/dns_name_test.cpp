// DNS names as the locator keeps them: compared, read from dotted text.

#include "locator/dns_name.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(DnsName, ComparesAsciiCaseOnly)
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

    EXPECT_EQ(NameFromDotted("caf\xc3\xa9.example").labels, (std::vector<std::string>{"caf\xc3\xa9", "example"}));
    EXPECT_EQ(WireLength(NameFromDotted("corp.test")), 11u);
}

}  // namespace
