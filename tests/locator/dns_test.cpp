// The DNS side of the locator: reading answers, ordering targets, checking names.

#include "locator/dns_answer.h"
#include "locator/domain_name.h"
#include "locator/srv_order.h"
#include "support/fixtures.h"
#include "support/wire.h"

#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>

namespace {

// Reads a whole response from a fixture, so the expected values are those of the captured bytes,
// not of an encoder in the tests. The count is asserted before services[0] is touched, since
// indexing an empty vector would be undefined.
TEST(ParseDnsAnswer, ReadsTheCapturedPdcRecord)
{
    const Bytes message = HexFixture("dns-pdc-srv.hex");
    const auto answer = ParseDnsAnswer(message.data(), message.size());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->services.size(), 1u);
    EXPECT_EQ(answer->services[0].priority, 0);
    EXPECT_EQ(answer->services[0].weight, 100);
    EXPECT_EQ(answer->services[0].port, 389);
    EXPECT_EQ(answer->services[0].target, "dc1.samdom.example.test");
    EXPECT_TRUE(answer->addresses.empty());  // Samba sends no additional records
}

// The request is a complete message, so its length cannot be why it is refused: it is a query, not
// a response. The loop then cuts the response at each length from 0 to one byte short, and a cut
// inside the header, a name or a record must give no answer rather than a partial one.
TEST(ParseDnsAnswer, RefusesQueriesAndEveryTruncation)
{
    const Bytes request = HexFixture("dns-pdc-srv-request.hex");
    EXPECT_FALSE(ParseDnsAnswer(request.data(), request.size()));
    const Bytes message = HexFixture("dns-pdc-srv.hex");
    for (std::size_t size = 0; size < message.size(); ++size)
        EXPECT_FALSE(ParseDnsAnswer(message.data(), size)) << size;
}

// An answer of our own making, compressed as servers do: two SRV records, one with a root
// target, and addresses for one target in the additional section.
Bytes AnswerWithAdditionalAddresses()
{
    // The header: an ID, the response flags, then the counts as 16-bit numbers: 1 question, 2
    // answers, 0 authority records, 2 additional. They must match the parts appended below.
    Bytes m = {0x12, 0x34, 0x85, 0x00, 0, 1, 0, 2, 0, 0, 0, 2};
    // The name starts right after the 12-byte header, which is why the records point to it with
    // 0xC0, 12. The question takes 15 bytes, so the first record starts at 27.
    const Bytes question = {4, 'c', 'o', 'r', 'p', 4, 't', 'e', 's', 't', 0, 0, 33, 0, 1};
    m.insert(m.end(), question.begin(), question.end());
    // The RDLENGTH of 11 is 6 bytes of priority, weight and port plus 5 of target: a length byte,
    // "DC" and a two-byte pointer. The port is 1 * 256 + 133 = 389.
    const Bytes srv1 = {0xC0, 12, 0, 33, 0, 1, 0, 0, 0, 60, 0, 11,  // owner, type, class, ttl
                        0, 1, 0, 5, 1, 133, 2, 'D', 'C', 0xC0, 12};  // 1 5 389 DC.corp.test
    const Bytes srv2 = {0xC0, 12, 0, 33, 0, 1, 0, 0, 0, 60, 0, 7, 0, 2, 0, 0, 1, 133, 0};
    const Bytes a = {2, 'd', 'c', 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 21};
    // The offset 69 is where the A record begins: 27 + 23 bytes of the first SRV + 19 of the
    // second. Changing the size of anything before it means changing this pointer too.
    const Bytes aaaa = {0xC0, 69, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16,  // owner: that of the A
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const Bytes* part : {&srv1, &srv2, &a, &aaaa})
        m.insert(m.end(), part->begin(), part->end());
    return m;
}

TEST(ParseDnsAnswer, ReadsSeveralTargetsAndAdditionalAddresses)
{
    const Bytes message = AnswerWithAdditionalAddresses();
    const auto answer = ParseDnsAnswer(message.data(), message.size());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->services.size(), 2u);
    EXPECT_EQ(answer->services[0].target, "dc.corp.test");  // lower case
    EXPECT_EQ(answer->services[1].target, "");              // the root: not available
    ASSERT_EQ(answer->addresses.size(), 2u);
    EXPECT_EQ(answer->addresses[0].owner, "dc.corp.test");
    EXPECT_EQ(answer->addresses[0].family, AF_INET);
    EXPECT_EQ(answer->addresses[0].bytes[3], 21);
    EXPECT_EQ(answer->addresses[1].family, AF_INET6);
    EXPECT_EQ(answer->addresses[1].bytes[15], 1);
}

TEST(ParseDnsAnswer, RefusesAnSrvRecordTooShortForItsTarget)
{
    Bytes message = AnswerWithAdditionalAddresses();
    // Offset 27 is the start of the first SRV and 11 the low byte of its RDLENGTH, after owner,
    // type, class, TTL and the high byte. Six bytes hold just priority, weight and port.
    message[27 + 11] = 6;  // the first SRV's RDLENGTH: no room left for the target
    EXPECT_FALSE(ParseDnsAnswer(message.data(), message.size()));
}

// Only the target's own records count, or those of the name its CNAME chain leads to.
TEST(AddressesOf, FollowsAliasesAndIgnoresOtherNames)
{
    namespace dns = wire::dns;
    dns::Message message;
    message.questionName = "_ldap._tcp.pdc._msdcs.corp.test";
    message.answers = {dns::Srv(message.questionName, 0, 100, 389, "dc.corp.test"),
                       dns::Srv(message.questionName, 0, 100, 389, "loop.corp.test")};
    message.additional = {dns::Cname("DC.corp.test", "alias.corp.test"),
                          dns::Cname("alias.corp.test", "real.corp.test"),
                          dns::A("real.corp.test", {127, 0, 0, 22}),
                          dns::A("unrelated.example", {127, 0, 0, 23}),
                          dns::A("dc.corp.test.evil", {127, 0, 0, 24}),
                          dns::Cname("loop.corp.test", "loop2.corp.test"),
                          dns::Cname("loop2.corp.test", "loop.corp.test"),
                          dns::A("loop2.corp.test", {127, 0, 0, 25})};
    const Bytes bytes = message.Encode();
    const auto answer = ParseDnsAnswer(bytes.data(), bytes.size());
    ASSERT_TRUE(answer);
    const auto found = AddressesOf(*answer, "dc.corp.test");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].bytes[3], 22);
    EXPECT_TRUE(AddressesOf(*answer, "other.corp.test").empty());
    // A loop of aliases leads nowhere, and the search for its end stops.
    EXPECT_TRUE(AddressesOf(*answer, "loop.corp.test").empty());
}

TEST(OrderSrvRecords, LowerPriorityFirst)
{
    std::vector<SrvRecord> records = {{2, 100, 389, "c", ""}, {0, 100, 389, "a", ""}, {1, 0, 389, "b", ""}};
    // No two records share a priority, so a picker stuck at 0 cannot affect the order. The record
    // with weight 0 still comes before the one with weight 100 and a higher priority number.
    const auto ordered = OrderSrvRecords(records, [](std::uint32_t) { return 0u; });
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[0].target, "a");
    EXPECT_EQ(ordered[1].target, "b");
    EXPECT_EQ(ordered[2].target, "c");
}

TEST(OrderSrvRecords, WeightsGiveTheShareOfFirstPlaces)
{
    std::mt19937 generator(7);
    // The distribution includes both its ends, hence bound - 1. A bound of 0 would wrap round to
    // the largest 32-bit value, so callers must pass at least 1.
    const auto randomBelow = [&](std::uint32_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(generator);
    };
    // The weight-0 record is listed last on purpose: it must get the pick of 0 wherever it stands
    // in the input.
    const std::vector<SrvRecord> records = {{0, 10, 389, "light", ""}, {0, 30, 389, "heavy", ""},
                                            {0, 0, 389, "zero", ""}};
    std::map<std::string, int> first;
    const int rounds = 20000;
    for (int i = 0; i < rounds; ++i) {
        const auto ordered = OrderSrvRecords(records, randomBelow);
        ASSERT_EQ(ordered.size(), 3u);
        ++first[ordered[0].target];
    }
    // Picks in [0, 40]: zero takes 0 (1/41), light 1..10, heavy 11..40.
    EXPECT_NEAR(first["heavy"] / double(rounds), 30.0 / 41, 0.02);
    EXPECT_NEAR(first["light"] / double(rounds), 10.0 / 41, 0.02);
    // The tolerance is tighter here because the expected share is only about 0.024: with 0.02 a
    // count near zero would almost pass, while 0.01 shows that a weight of 0 still wins sometimes.
    EXPECT_NEAR(first["zero"] / double(rounds), 1.0 / 41, 0.01);
}

TEST(CheckedDomainName, TakesDnsNamesOnly)
{
    const std::string label63(63, 'a');
    // Three labels of 63, one of 61 and three dots make 253 characters, which is 255 bytes on the
    // wire with the length bytes and the root. Adding "b" gives a last label of 62, still allowed
    // by itself, so that row is refused for the total alone. Adding a dot is accepted because one
    // final dot is dropped.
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
        // Compares optionals, so a refusal has to be nullopt and not an empty string. Accepted
        // names come back in the case they were given, as CORPNET shows, unlike the targets
        // ParseDnsAnswer lowers.
        EXPECT_EQ(CheckedDomainName(c.name), c.expected) << c.name;
    }
}

}  // namespace

// At most one final dot is ignored on each side: "corp.example.test.." still has a dot left and
// differs, while "" and "." both come down to the empty name and match.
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
