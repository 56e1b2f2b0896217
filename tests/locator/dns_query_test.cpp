// The DNS query writer: the bytes of a real query, names as the wire holds them, and the
// bounds of a name.

#include "locator/dns_answer.h"
#include "locator/dns_query.h"
#include "support/wire.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> HexFixture(const std::string& name)
{
    std::ifstream file(std::string(BRELVIX_FIXTURES) + "/samba-4.17/" + name);
    std::string hex;
    file >> hex;
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    return bytes;
}

// The query for the PDC's SRV record captured from a real client: the same bytes.
TEST(DnsQuery, WritesTheCapturedQuery)
{
    const std::vector<std::uint8_t> captured = HexFixture("dns-pdc-srv-request.hex");
    ASSERT_GE(captured.size(), 12u);
    const auto id = static_cast<std::uint16_t>(captured[0] << 8 | captured[1]);
    const auto written =
        DnsQueryMessage(id, NameFromDotted("_ldap._tcp.pdc._msdcs.samdom.example.test"), dnsType::srv);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, captured);
}

// Every byte of a label goes as it is, after the label's length: a dot or a backslash inside
// a label, bytes beyond ASCII, a zero byte; and reads back as the same labels. The same
// question as the test suite's own encoder writes it.
TEST(DnsQuery, WritesLabelsByteForByte)
{
    const std::vector<std::vector<std::string>> names = {
        {"corp", "test"}, {"dc.one", "test"}, {"a\\b"}, {"caf\xc3\xa9"}, {"\\195"}, {std::string("a\0b", 3)}, {},
    };
    for (const auto& labels : names) {
        const DnsName name{labels};
        const auto written = DnsQueryMessage(0x1234, name, dnsType::a);
        ASSERT_TRUE(written) << DottedName(name);
        const auto read = ParseDnsMessage(written->data(), written->size());
        ASSERT_TRUE(read) << DottedName(name);
        EXPECT_FALSE(read->header.response);
        ASSERT_EQ(read->questions.size(), 1u);
        EXPECT_EQ(read->questions[0].name.labels, labels);
        EXPECT_EQ(read->questions[0].type, dnsType::a);
        EXPECT_EQ(read->questions[0].klass, dnsClassIn);
        const auto escaped = [](const std::string& l) { return l.find_first_of(".\\") != std::string::npos; };
        if (!labels.empty() && std::none_of(labels.begin(), labels.end(), escaped)) {
            wire::dns::Message expected;
            expected.flags = 0x0100;  // a query, RD
            expected.questionName = DottedName(name);
            expected.questionType = wire::dns::a;
            EXPECT_EQ(*written, expected.Encode()) << DottedName(name);
        }
    }
}

// A name that cannot go on the wire is not written.
TEST(DnsQuery, RefusesNamesBeyondTheLimits)
{
    const std::string label63(63, 'a');
    // 255 bytes on the wire: three labels of 63 and one of 61, with their lengths and the root.
    const DnsName longest{{label63, label63, label63, std::string(61, 'd')}};
    ASSERT_EQ(WireLength(longest), 255u);
    EXPECT_TRUE(DnsQueryMessage(1, longest, dnsType::srv));
    const struct {
        const char* what;
        DnsName name;
    } refused[] = {
        {"a name of 256 bytes", {{label63, label63, label63, std::string(62, 'd')}}},
        {"a label of 64 bytes", {{std::string(64, 'x'), "test"}}},
        {"an empty label", {{"a", "", "b"}}},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(DnsQueryMessage(1, c.name, dnsType::srv)) << c.what;
}

}  // namespace
