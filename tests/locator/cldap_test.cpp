// The LDAP ping and its reply, against what a real Samba DC sent.

#include "locator/cldap.h"
#include "locator/netlogon.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace {

// Holds the encoder of the ping to captured request bytes, and the parser and decoder to captured
// replies. Most captures are rows of this map, built once before the tests run and found by name
// through Row; one further exchange comes from two hex files. A reply goes through two stages:
// ParseLdapPingReply checks the LDAP messages and their ID and fills value, then
// DecodeNetlogonResponse turns value into fields. The second stage means something only after the
// first returned entry, so tests that decode assert that first.
const auto exchanges = CldapExchanges();

const Exchange& Row(const std::string& name)
{
    const auto found = exchanges.find(name);
    if (found == exchanges.end())
        ADD_FAILURE() << "no fixture row " << name;
    return found->second;
}

TEST(BuildLdapPing, MatchesTheCapturedRequests)
{
    // Of the seven rows, five have their requests compared here; the user-known and user-unknown
    // rows serve only the reply tests below.
    ASSERT_EQ(exchanges.size(), 7u);
    const struct {
        const char* row;
        const char* domain;
        std::uint32_t ntVersion;
    } rows[] = {
        {"ntver-0x06-samdom.example.test", "samdom.example.test", 0x06},
        {"ntver-0x0e-with-ip", "samdom.example.test", 0x0e},
        {"ntver-0x1e-with-ip-closest-site", "samdom.example.test", 0x1e},
        {"ntver-0x02-v5-only", "samdom.example.test", 0x02},
        {"ntver-0x06-wrong-domain-no-entry", "wrong.example.test", 0x06},
    };
    for (const auto& row : rows)
        EXPECT_EQ(BuildLdapPing(1, row.domain, row.ntVersion), Row(row.row).request) << row.row;
}

TEST(BuildLdapPing, CarriesTheMessageIdAndNtVersion)
{
    // Starts from a capture with message ID 1 and patches it by hand, so the expected bytes don't
    // come from the encoder under test. Adding to byte 1 works only while the outer length is in
    // the short form, below 0x80.
    Bytes expected = Row("ntver-0x06-samdom.example.test").request;
    // Message ID 0x7fffffff takes four bytes instead of one: three more in the outer length.
    expected[1] += 3;
    // ID 1 is the three bytes 02 01 01 right after the outer tag and length; six bytes take their
    // place.
    expected.erase(expected.begin() + 2, expected.begin() + 5);
    expected.insert(expected.begin() + 2, {0x02, 0x04, 0x7f, 0xff, 0xff, 0xff});
    // The message ends with the attribute list, 12 bytes: 30 0a 04 08 and the eight letters of
    // Netlogon. The four NtVer bytes stand just before it, lowest first, so 06 00 00 00 becomes 06
    // 00 00 10, which is 0x10000006.
    const std::size_t ntVersionAt = expected.size() - 12 - 4;
    expected[ntVersionAt + 3] = 0x10;  // the PDC bit
    EXPECT_EQ(BuildLdapPing(0x7fffffff, "samdom.example.test",
                            ntver::v5 | ntver::v5ex | ntver::pdc),
              expected);
}

// What `samba-tool domain info 127.0.0.11` sent to the test DC (corp.brelvix.test, NetBIOS
// CORPNET) and what came back: a filter of NtVer alone.
TEST(BuildLdapPing, WithoutADnsDomainMatchesTheCapturedRequest)
{
    // The ID 0xe846 has its high bit set, so BER writes it in three bytes, 00 e8 46, to keep it
    // positive.
    Bytes expected = HexFixture("cldap-no-dns-domain-request.hex");
    ASSERT_EQ(expected.size(), 55u);
    // samba-tool spells the attribute "NetLogon"; the tool sends "Netlogon", as Windows does.
    ASSERT_EQ(expected[expected.size() - 5], 'L');
    // The L is the fifth byte from the end. Changing its case alters no length.
    expected[expected.size() - 5] = 'l';
    // NtVer 0x20000006: V5, V5EX and 0x20000000, NETLOGON_NT_VERSION_IP.
    EXPECT_EQ(BuildLdapPing(0xe846, std::nullopt, 0x20000006), expected);
}

TEST(ParseLdapPingReply, ReadsTheAnswerToAPingWithoutADnsDomain)
{
    const Bytes response = HexFixture("cldap-no-dns-domain.hex");
    ber::Bytes value;
    // The ID must be that of the captured request, or the reply is refused. The assertion stops
    // the test before an unfilled value is decoded.
    ASSERT_EQ(ParseLdapPingReply(response.data(), response.size(), 0xe846, value),
              PingReply::entry);
    const auto decoded = DecodeNetlogonResponse(value.data, value.size, 0x20000006);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->dnsDomainName, "corp.brelvix.test");
    EXPECT_EQ(decoded->netbiosDomainName, "CORPNET");
    EXPECT_TRUE(IsPdcAnswer(*decoded));
    EXPECT_EQ(ControllerName(*decoded), "\\\\PDC7");
}

// One captured reply and what differs between the rows; the fields that are equal in all of them
// are written out in the test body.
struct ReplyCase {
    const char* row;
    // Handed to the decoder along with the bytes, so it must be the NtVer that the row's request
    // carried.
    std::uint32_t ntVersionAsked;
    std::uint16_t opcode;
    const char* userName;
    // True for the rows whose NtVer has the bit 0x08: 0x0e and 0x1e have it, 0x06 doesn't.
    bool hasSockAddr;
    // False for opcode 25, the unknown user, though that reply carries the same flags as the
    // others: the flags alone don't decide it.
    bool isPdcAnswer;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReplyCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.row;
}

class CapturedReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(CapturedReply, DecodesToTheDcsFields)
{
    const ReplyCase& c = GetParam();
    const Bytes& response = Row(c.row).response;
    ber::Bytes value;
    ASSERT_EQ(ParseLdapPingReply(response.data(), response.size(), 1, value), PingReply::entry);
    const auto decoded = DecodeNetlogonResponse(value.data, value.size, c.ntVersionAsked);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->opcode, c.opcode);
    EXPECT_EQ(decoded->flags, 0x13fdu);
    const std::array<std::uint8_t, 16> guid = {0x3e, 0x2a, 0x1c, 0x6f, 0x4d, 0x8b, 0x5f, 0x4e,
                                               0x9a, 0x60, 0x7b, 0x8c, 0x9d, 0x0e, 0x1f, 0x20};
    EXPECT_EQ(decoded->domainGuid, guid);
    EXPECT_EQ(decoded->dnsForestName, "samdom.example.test");
    EXPECT_EQ(decoded->dnsDomainName, "samdom.example.test");
    EXPECT_EQ(decoded->dnsHostName, "dc1.samdom.example.test");
    EXPECT_EQ(decoded->netbiosDomainName, "SAMDOM");
    EXPECT_EQ(decoded->netbiosComputerName, "DC1");
    EXPECT_EQ(decoded->userName, c.userName);
    EXPECT_EQ(decoded->dcSiteName, "Default-First-Site-Name");
    EXPECT_EQ(decoded->clientSiteName, "Default-First-Site-Name");
    EXPECT_EQ(decoded->dcSockAddr.has_value(), c.hasSockAddr);
    if (decoded->dcSockAddr) {
        // Eight of the sixteen bytes are listed; the others are zero by aggregate initialization
        // and are compared too.
        const std::array<std::uint8_t, 16> sockAddr = {2, 0, 0, 0, 127, 0, 0, 10};
        EXPECT_EQ(*decoded->dcSockAddr, sockAddr);
    }
    EXPECT_EQ(decoded->lmNtToken, 0xffff);
    EXPECT_EQ(decoded->lm20Token, 0xffff);
    EXPECT_EQ(IsPdcAnswer(*decoded), c.isPdcAnswer);
    EXPECT_EQ(ControllerName(*decoded), "\\\\DC1");
}

INSTANTIATE_TEST_SUITE_P(
    Samba, CapturedReply,
    ::testing::Values(ReplyCase{"ntver-0x06-samdom.example.test", 0x06, 23, "", false, true},
                      ReplyCase{"ntver-0x0e-with-ip", 0x0e, 23, "", true, true},
                      ReplyCase{"ntver-0x1e-with-ip-closest-site", 0x1e, 23, "", true, true},
                      ReplyCase{"ntver-0x06-user-known", 0x06, 23, "Administrator", false, true},
                      ReplyCase{"ntver-0x06-user-unknown", 0x06, 25, "nosuchuser", false, false}),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores in these names, so
        // ntver-0x0e-with-ip becomes ntver_0x0e_with_ip. Names must also be unique: two rows that
        // differ only in punctuation would clash.
        std::string name = info.param.row;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// A well-formed reply without an entry has an outcome of its own, apart from malformed.
TEST(ParseLdapPingReply, ReadsTheNoEntryReply)
{
    const Bytes& response = Row("ntver-0x06-wrong-domain-no-entry").response;
    ber::Bytes value;
    EXPECT_EQ(ParseLdapPingReply(response.data(), response.size(), 1, value), PingReply::noEntry);
}

TEST(ParseLdapPingReply, RefusesAnotherMessageId)
{
    const Bytes& response = Row("ntver-0x06-samdom.example.test").response;
    ber::Bytes value;
    // The same bytes pass under ID 1 in CapturedReply; only the ID asked for differs.
    EXPECT_EQ(ParseLdapPingReply(response.data(), response.size(), 2, value), PingReply::malformed);
}

TEST(ParseLdapPingReply, RefusesEveryTruncation)
{
    const Bytes& response = Row("ntver-0x0e-with-ip").response;  // long-form lengths
    // With the length byte 0x93 the entry's message is 3 + 147 = 150 bytes. A cut at 150 leaves
    // that message whole and is accepted, while 149 and 151 are malformed. The sum holds only for
    // a length in the form 81 xx.
    const std::size_t entryEnd = 3 + response[2];  // 30 81 93: the entry's message ends here
    for (std::size_t size = 0; size < response.size(); ++size) {
        const Bytes cut(response.begin(), response.begin() + static_cast<long>(size));
        ber::Bytes value;
        EXPECT_EQ(ParseLdapPingReply(cut.data(), cut.size(), 1, value),
                  size == entryEnd ? PingReply::entry : PingReply::malformed)
            << size;
    }
}

TEST(ParseLdapPingReply, RefusesTrailingBytesAndLengthsPastTheEnd)
{
    Bytes response = Row("ntver-0x06-samdom.example.test").response;
    ber::Bytes value;
    Bytes trailing = response;
    trailing.push_back(0);
    EXPECT_EQ(ParseLdapPingReply(trailing.data(), trailing.size(), 1, value), PingReply::malformed);
    Bytes longLength = response;
    // With 02 as its highest byte the length is at least 0x02000000, over 33 million bytes, far
    // past the end of the buffer.
    longLength[1] = 0x84;  // four length bytes follow, the first of them 02...
    EXPECT_EQ(ParseLdapPingReply(longLength.data(), longLength.size(), 1, value),
              PingReply::malformed);
    // This row has a short-form length, so the header is two bytes here, not three as in the
    // truncation test.
    Bytes onlyEntry(response.begin(), response.begin() + 2 + response[1]);
    EXPECT_EQ(ParseLdapPingReply(onlyEntry.data(), onlyEntry.size(), 1, value), PingReply::entry);
}

TEST(DecodeNetlogonResponse, RefusesTheOlderV5Format)
{
    const Bytes& response = Row("ntver-0x02-v5-only").response;
    ber::Bytes value;
    ASSERT_EQ(ParseLdapPingReply(response.data(), response.size(), 1, value), PingReply::entry);
    // The LDAP layer is sound, so the refusal is the decoder's. It is told 0x06, which includes
    // V5EX, while the row's request asked for 0x02 alone.
    EXPECT_FALSE(DecodeNetlogonResponse(value.data, value.size, 0x06));
}

}  // namespace
