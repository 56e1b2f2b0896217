// The verdict on a ping's reply, byte for byte on what a real Samba DC sent
// (samdom.example.test, NetBIOS SAMDOM, DC1, message ID 1).

#include "locator/ping_reply.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t asked = ntver::v5 | ntver::v5ex | ntver::pdc;

TEST(JudgePingReply, OnTheCaptures)
{
    const auto exchanges = CldapExchanges();
    const struct {
        const char* row;
        std::int32_t messageId;
        PdcQuestion question;
        PingVerdict verdict;
        const char* why;
        const char* controller;  // NetBIOS computer name of a reply that held a value
        const char* clientSite;
    } rows[] = {
        {"ntver-0x06-samdom.example.test", 1, DnsDomainQuestion("samdom.example.test"), PingVerdict::accepted, "",
         "DC1", "Default-First-Site-Name"},
        {"ntver-0x06-samdom.example.test", 1, DnsDomainQuestion("SAMDOM.Example.Test."), PingVerdict::accepted, "",
         "DC1", "Default-First-Site-Name"},
        {"ntver-0x06-samdom.example.test", 1, NetbiosDomainQuestion("SAMDOM", "samdom.example.test"),
         PingVerdict::accepted, "", "DC1", "Default-First-Site-Name"},
        // The PDC of samdom.example.test, asked for another domain's: another domain's PDC.
        {"ntver-0x06-samdom.example.test", 1, DnsDomainQuestion("corp.example.test"), PingVerdict::otherDomain,
         "other-dns-domain", "DC1", "Default-First-Site-Name"},
        {"ntver-0x06-samdom.example.test", 1, NetbiosDomainQuestion("CORP"), PingVerdict::otherDomain,
         "other-netbios-domain", "DC1", "Default-First-Site-Name"},
        {"ntver-0x06-samdom.example.test", 1, NetbiosDomainQuestion("CORP", "samdom.example.test"),
         PingVerdict::otherDomain, "other-netbios-domain", "DC1", "Default-First-Site-Name"},
        // An answer to another ping's message ID is none to this one.
        {"ntver-0x06-samdom.example.test", 2, DnsDomainQuestion("samdom.example.test"), PingVerdict::ignored,
         "not-an-ldap-ping-reply", "", ""},
        {"ntver-0x06-wrong-domain-no-entry", 1, DnsDomainQuestion("wrong.example.test"), PingVerdict::noEntry,
         "no-entry", "", ""},
        // Laid out as NtVer 0x02 asked (opcode 19, UTF-16 names): not the V5EX value a ping takes.
        {"ntver-0x02-v5-only", 1, DnsDomainQuestion("samdom.example.test"), PingVerdict::ignored,
         "malformed-netlogon-value", "", ""},
        // Opcode 25: the DC answers for a user, not as a PDC.
        {"ntver-0x06-user-unknown", 1, DnsDomainQuestion("samdom.example.test"), PingVerdict::notPdc,
         "not-a-logon-response", "DC1", "Default-First-Site-Name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.row) + " asked of " + row.question.dnsDomain + "/" + row.question.netbiosDomain);
        const auto found = exchanges.find(row.row);
        ASSERT_NE(found, exchanges.end());
        const Bytes& reply = found->second.response;
        const PingReplyVerdict judged = JudgePingReply(reply.data(), reply.size(), row.messageId, row.question, asked);
        EXPECT_EQ(judged.verdict, row.verdict);
        EXPECT_STREQ(judged.why, row.why);
        EXPECT_EQ(judged.response.netbiosComputerName, row.controller);
        EXPECT_EQ(judged.response.clientSiteName, row.clientSite);
    }
}

// Every cut of the entry is a reply to wait on, never a verdict on the DC. (Cut after the
// entry, the reply still holds it whole.)
TEST(JudgePingReply, ACutReplyIsIgnored)
{
    const Bytes reply = CldapExchanges().at("ntver-0x06-samdom.example.test").response;
    ASSERT_EQ(reply[1], 0x7f);  // the entry's length, in the short form
    for (std::size_t size = 0; size < 2 + 0x7f; ++size)
        EXPECT_EQ(JudgePingReply(reply.data(), size, 1, DnsDomainQuestion("samdom.example.test"), asked).verdict,
                  PingVerdict::ignored)
            << size << " bytes";
}

}  // namespace
