// Reading DNS answers: the header, the question, SRV records, addresses and aliases.

#include "locator/dns_answer.h"
#include "support/fixtures.h"
#include "support/wire.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

DnsName Name(const std::string& dotted)
{
    return NameFromDotted(dotted);
}

// The dotted text of a name read from the wire, for names without dots inside labels.
std::string Text(const DnsName& name)
{
    return DottedName(name);
}

TEST(ParseDnsAnswer, ReadsTheCapturedPdcRecord)
{
    const Bytes message = HexFixture("dns-pdc-srv.hex");
    const auto answer = ParseDnsAnswer(message.data(), message.size());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->services.size(), 1u);
    EXPECT_EQ(answer->services[0].priority, 0);
    EXPECT_EQ(answer->services[0].weight, 100);
    EXPECT_EQ(answer->services[0].port, 389);
    EXPECT_EQ(Text(answer->services[0].target), "dc1.samdom.example.test");
    EXPECT_TRUE(answer->addresses.empty());  // Samba sends no additional records
    EXPECT_TRUE(answer->header.response);
    EXPECT_EQ(answer->header.rcode, 0);
    ASSERT_EQ(answer->questions.size(), 1u);
    EXPECT_EQ(answer->questions[0].type, dnsType::srv);
    EXPECT_TRUE(SameName(answer->questions[0].name, answer->services[0].owner));
}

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
    Bytes m = {0x12, 0x34, 0x85, 0x00, 0, 1, 0, 2, 0, 0, 0, 2};
    const Bytes question = {4, 'c', 'o', 'r', 'p', 4, 't', 'e', 's', 't', 0, 0, 33, 0, 1};
    m.insert(m.end(), question.begin(), question.end());
    const Bytes srv1 = {0xC0, 12, 0, 33, 0, 1, 0, 0, 0, 60, 0, 11,  // owner, type, class, ttl
                        0, 1, 0, 5, 1, 133, 2, 'D', 'C', 0xC0, 12};  // 1 5 389 DC.corp.test
    const Bytes srv2 = {0xC0, 12, 0, 33, 0, 1, 0, 0, 0, 60, 0, 7, 0, 2, 0, 0, 1, 133, 0};
    const Bytes a = {2, 'd', 'c', 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 21};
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
    EXPECT_EQ(Text(answer->services[0].target), "DC.corp.test");  // as sent
    EXPECT_TRUE(answer->services[1].target.labels.empty());      // the root: not available
    ASSERT_EQ(answer->addresses.size(), 2u);
    EXPECT_EQ(Text(answer->addresses[0].owner), "dc.corp.test");
    EXPECT_EQ(answer->addresses[0].address.family, AF_INET);
    EXPECT_EQ(answer->addresses[0].address.bytes[3], 21);
    EXPECT_EQ(answer->addresses[1].address.family, AF_INET6);
    EXPECT_EQ(answer->addresses[1].address.bytes[15], 1);
}

TEST(ParseDnsAnswer, RefusesAnSrvRecordTooShortForItsTarget)
{
    Bytes message = AnswerWithAdditionalAddresses();
    message[27 + 11] = 6;  // the first SRV's RDLENGTH: no room left for the target
    EXPECT_FALSE(ParseDnsAnswer(message.data(), message.size()));
}

// A response whose answer section holds one record of this owner, type and data, after
// a question for corp.test at offset 12 that names may point to.
Bytes OneRecord(const Bytes& owner, std::uint16_t type, const Bytes& data, std::uint8_t answerCount = 1)
{
    Bytes m = {0xab, 0xcd, 0x81, 0x80, 0, 1, 0, answerCount, 0, 0, 0, 0,
               4, 'c', 'o', 'r', 'p', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    m.insert(m.end(), owner.begin(), owner.end());
    m.insert(m.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1,
                       0, 0, 0, 60, 0, static_cast<std::uint8_t>(data.size())});
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

Bytes LabelsOf(const std::vector<std::string>& labels)
{
    Bytes out;
    for (const std::string& label : labels) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    return out;
}

TEST(ParseDnsAnswer, ReadsNamesAsTheWireHoldsThem)
{
    const std::string label63(63, 'a');
    const std::vector<std::string> longest = {label63, label63, label63, std::string(61, 'b')};
    std::vector<std::string> tooLong = longest;
    tooLong.back() += 'b';
    const std::string odd[] = {std::string("a.b"), std::string("\\"), std::string("\0\x80\xff", 3),
                               std::string("caf\xc3\xa9")};
    const struct {
        const char* what;
        Bytes owner;  // at offset 27, after the question for corp.test at 12
        std::optional<std::vector<std::string>> labels;  // empty: the message is refused
        Bytes earlier = {};  // when given, the data of a TXT record before, at offset 39
    } cases[] = {
        {"a pointer back to the question", {2, 'd', 'c', 0xC0, 12}, std::vector<std::string>{"dc", "corp", "test"}},
        {"a pointer to a pointer further back", {0xC0, 12}, std::vector<std::string>{"corp", "test"}},
        {"a pointer to itself", {0xC0, 27}, std::nullopt},
        {"a pointer into its own labels", {1, 'x', 0xC0, 27}, std::nullopt},
        {"a pointer into its own labels, to a zero byte", {3, 'a', 0, 'b', 0xC0, 29}, std::nullopt},
        {"a pointer forward", {0xC0, 29}, std::nullopt},
        {"a pointer past the end", {0xFF, 0xFF}, std::nullopt},
        {"a label of 64 bytes", LabelsOf({std::string(64, 'x')}), std::nullopt},
        {"a label type of RFC 6891", {0x80, 0}, std::nullopt},
        {"the label type 0x80 with 128 bytes after it", LabelsOf({std::string(128, 'x')}), std::nullopt},
        {"the label type 0x80, its low bits a length", {0x81, 'x', 0}, std::nullopt},
        // Each pointer is checked against the run of labels it stands in, not the first.
        {"a pointer forward of its own run, before the name", {0xC0, 39}, std::nullopt,
         {0xC0, 41, 1, 'x', 0}},
        {"two pointers aimed at each other, before the name", {0xC0, 39}, std::nullopt,
         {0xC0, 41, 0xC0, 39}},
        {"a pointer to a pointer to the question", {0xC0, 39}, std::vector<std::string>{"corp", "test"},
         {0xC0, 12}},
        {"255 bytes", LabelsOf(longest), longest},
        {"256 bytes", LabelsOf(tooLong), std::nullopt},
        {"bytes of every kind", LabelsOf({odd[0], odd[1], odd[2], odd[3]}),
         std::vector<std::string>{odd[0], odd[1], odd[2], odd[3]}},
        {"no end", {3, 'a', 'b'}, std::nullopt},
    };
    for (const auto& c : cases) {
        wire::dns::Message built;
        built.questionName = "corp.test";
        built.questionType = wire::dns::a;
        if (!c.earlier.empty())
            built.answers.push_back({"", wire::dns::txt, c.earlier, {0xC0, 12}});
        built.answers.push_back({"", wire::dns::a, {127, 0, 0, 1}, c.owner});
        const Bytes message = built.Encode();
        const auto answer = ParseDnsAnswer(message.data(), message.size());
        ASSERT_EQ(answer.has_value(), c.labels.has_value()) << c.what;
        if (!answer)
            continue;
        ASSERT_EQ(answer->addresses.size(), 1u) << c.what;
        EXPECT_EQ(answer->addresses[0].owner.labels, *c.labels) << c.what;
    }
}

TEST(ParseDnsAnswer, ChecksCountsAndSkipsOtherRecords)
{
    const Bytes owner = {0xC0, 12};
    // A TXT record before an A record: skipped by its length.
    Bytes two = OneRecord(owner, 16, {3, 'a', 'b', 'c'}, 2);
    two.insert(two.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 9});
    auto answer = ParseDnsAnswer(two.data(), two.size());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->addresses.size(), 1u);
    EXPECT_EQ(answer->addresses[0].address.bytes[3], 9);
    // More records counted than the message holds.
    const Bytes short_ = OneRecord(owner, dnsType::a, {127, 0, 0, 1}, 2);
    EXPECT_FALSE(ParseDnsAnswer(short_.data(), short_.size()));
    // An A record of another class, or of the wrong length, is no address.
    for (const Bytes& other : {OneRecord(owner, dnsType::a, {127, 0, 0, 1, 0}), [&] {
             Bytes chaos = OneRecord(owner, dnsType::a, {127, 0, 0, 1});
             chaos[27 + 5] = 3;  // CH
             return chaos;
         }()}) {
        answer = ParseDnsAnswer(other.data(), other.size());
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->addresses.empty());
    }
    // A CNAME whose target runs past its data.
    const Bytes alias = OneRecord(owner, dnsType::cname, {2, 'd', 'c'});
    EXPECT_FALSE(ParseDnsAnswer(alias.data(), alias.size()));
    // A query carries no answer; its header is still read.
    Bytes query = OneRecord(owner, dnsType::a, {127, 0, 0, 1});
    query[2] = 0x01;
    EXPECT_FALSE(ParseDnsAnswer(query.data(), query.size()));
    ASSERT_TRUE(ParseDnsMessage(query.data(), query.size()));
    const auto header = ReadDnsHeader(query.data(), query.size());
    ASSERT_TRUE(header);
    EXPECT_FALSE(header->response);
    EXPECT_EQ(header->id, 0xabcd);
    EXPECT_EQ(header->answers, 1);
    EXPECT_FALSE(ReadDnsHeader(query.data(), 11));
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
    const auto found = AddressesOf(*answer, Name("dc.corp.test"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address.bytes[3], 22);
    EXPECT_TRUE(AddressesOf(*answer, Name("other.corp.test")).empty());
    // A loop of aliases leads nowhere, and the search for its end stops.
    EXPECT_TRUE(AddressesOf(*answer, Name("loop.corp.test")).empty());
}

std::string Text(const SrvRecord& service)
{
    return std::to_string(service.priority) + " " + std::to_string(service.weight) + " " +
           std::to_string(service.port) + " " + Text(service.target);
}

std::string Text(const HostAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    return inet_ntop(address.address.family, address.address.bytes, text, sizeof text) ? text : "?";
}

// A lookup takes the SRV records of the answer section alone, and identical records once:
// a server may repeat one, in another letter case or in both sections (RFC 2181 5).
TEST(ServicesOf, TakesTheAnswerSectionAloneAndEachRecordOnce)
{
    namespace dns = wire::dns;
    const std::string pdc = "_ldap._tcp.pdc._msdcs.corp.test";
    const std::string dc = "dc.corp.test";
    const Bytes loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const struct {
        const char* what;
        std::vector<dns::Record> answers, additional;
        std::vector<std::string> services;   // of pdc
        std::vector<std::string> addresses;  // of dc
    } cases[] = {
        {"an SRV record in the additional section", {dns::Srv(pdc, 0, 100, 389, dc)},
         {dns::Srv(pdc, 0, 100, 3268, "gc.corp.test")}, {"0 100 389 dc.corp.test"}, {}},
        {"SRV records in the additional section alone", {}, {dns::Srv(pdc, 0, 100, 389, dc)}, {}, {}},
        {"an SRV record twice, in other letter case",
         {dns::Srv(pdc, 0, 100, 389, dc), dns::Srv("_LDAP._TCP.PDC._msdcs.Corp.Test", 0, 100, 389, "DC.Corp.TEST")},
         {}, {"0 100 389 dc.corp.test"}, {}},
        {"SRV records apart in one field each",
         {dns::Srv(pdc, 0, 100, 389, dc), dns::Srv(pdc, 1, 100, 389, dc), dns::Srv(pdc, 0, 50, 389, dc),
          dns::Srv(pdc, 0, 100, 636, dc), dns::Srv(pdc, 0, 100, 389, "dc2.corp.test")},
         {},
         {"0 100 389 dc.corp.test", "1 100 389 dc.corp.test", "0 50 389 dc.corp.test",
          "0 100 636 dc.corp.test", "0 100 389 dc2.corp.test"},
         {}},
        {"an address twice, in other letter case", {},
         {dns::A(dc, {127, 0, 0, 21}), dns::A("DC.Corp.Test", {127, 0, 0, 21})}, {}, {"127.0.0.21"}},
        {"an address in both sections", {dns::A(dc, {127, 0, 0, 21})}, {dns::A(dc, {127, 0, 0, 21})}, {},
         {"127.0.0.21"}},
        {"an IPv6 address twice", {}, {dns::Aaaa(dc, loopback6), dns::Aaaa(dc, loopback6)}, {}, {"::1"}},
        {"addresses apart", {dns::A(dc, {127, 0, 0, 21})},
         {dns::A(dc, {127, 0, 0, 22}), dns::Aaaa(dc, loopback6), dns::A(dc, {127, 0, 0, 21})}, {},
         {"127.0.0.21", "127.0.0.22", "::1"}},
    };
    for (const auto& c : cases) {
        dns::Message message;
        message.questionName = pdc;
        message.answers = c.answers;
        message.additional = c.additional;
        const Bytes bytes = message.Encode();
        const auto answer = ParseDnsAnswer(bytes.data(), bytes.size());
        ASSERT_TRUE(answer) << c.what;
        std::vector<std::string> services, addresses;
        for (const SrvRecord& service : ServicesOf(*answer, Name(pdc)))
            services.push_back(Text(service));
        for (const HostAddress& address : AddressesOf(*answer, Name(dc)))
            addresses.push_back(Text(address));
        EXPECT_EQ(services, c.services) << c.what;
        EXPECT_EQ(addresses, c.addresses) << c.what;
    }
}

}  // namespace
