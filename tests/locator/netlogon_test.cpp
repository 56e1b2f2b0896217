// Netlogon values a DC could send but the captures do not hold: the decoder must refuse
// bad compression, and a PDC lookup must refuse names unfit to print and answers to
// another question.

#include "locator/netlogon.h"
#include "support/wire.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using wire::Bytes;
using wire::NetlogonValue;

// A PDC's value for corp.example, its names given by field.
NetlogonValue Pdc(const std::string& netbiosComputerName = "PDC7",
                  const std::string& dnsHostName = "pdc7.corp.example")
{
    NetlogonValue value;
    // Forest and domain share one name, so a later test can replace the domain by a pointer to the
    // forest and expect the same text.
    value.dnsForestName = value.dnsDomainName = "corp.example";
    value.dnsHostName = dnsHostName;
    value.netbiosDomainName = "CORP";
    value.netbiosComputerName = netbiosComputerName;
    value.dcSiteName = value.clientSiteName = "Site";
    return value;
}

std::optional<NetlogonResponse> Decode(const Bytes& value)
{
    // The version flags are the same for each value, so the tests differ only in the bytes they
    // decode.
    return DecodeNetlogonResponse(value.data(), value.size(), ntver::v5 | ntver::v5ex | ntver::pdc);
}

TEST(DecodeNetlogonResponse, ReadsAPlainValue)
{
    const auto decoded = Decode(Pdc().Encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->dnsHostName, "pdc7.corp.example");
    EXPECT_EQ(decoded->netbiosDomainName, "CORP");
    EXPECT_TRUE(IsPdcAnswer(*decoded));
    EXPECT_EQ(ControllerName(*decoded), "\\\\PDC7");
}

// The GUID at offsets 8 to 23, its first bytes as given: any bytes a DC sends there.
Bytes Guid(Bytes first)
{
    // Bytes not given are 0x5a. Read as a label's length byte, that has the top bits 01, a
    // reserved type, so a name that runs on into the filler cannot decode by chance.
    first.resize(16, 0x5a);
    return first;
}

TEST(DecodeNetlogonResponse, RefusesBadNames)
{
    // A pointer must lead to before the start of its own run of labels, not just before itself. In
    // the third row the name starts at 24 and its pointer stands at 28; the target 26 is a zero
    // byte that would end the name neatly, but it lies inside the run. The first GUID row goes
    // from 24 to 8 and on to 10, where a whole name "a" waits, and is refused for the step
    // forward.
    const struct {
        const char* what;
        Bytes name;  // the forest's, at offset 24
        Bytes guid = Guid({});
    } cases[] = {
        {"pointer to itself", {0xC0, 24}},
        {"forward pointer", {0xC0, 0x7F}},
        {"pointer into its own labels, to a zero byte", {0x03, 'a', 0, 'b', 0xC0, 26}},
        {"reserved label type", {0x40, 'a', 0}},
        {"label type 0x80 with 128 bytes after it", wire::Concat({{0x80}, Bytes(128, 'a'), {0}})},
        {"label type 0x80, its low bits a length", {0x81, 'a', 0}},
        {"a label holding a dot", {0x03, 'a', '.', 'b', 0}},
        // Each pointer is checked against the run of labels it stands in, not the first.
        {"a pointer forward of its own run, in the GUID", {0xC0, 8}, Guid({0xC0, 10, 1, 'a', 0})},
        {"two pointers aimed at each other, in the GUID", {0xC0, 8}, Guid({0xC0, 10, 0xC0, 8})},
    };
    for (const auto& c : cases) {
        NetlogonValue value = Pdc();
        value.domainGuid = c.guid;
        value.rawNames[NetlogonValue::forest] = c.name;
        EXPECT_FALSE(Decode(value.Encode())) << c.what;
    }
}

// A name may take 255 bytes as text, labels and dots, whatever the wire form takes.
TEST(DecodeNetlogonResponse, TakesNamesOfUpTo255Bytes)
{
    // Four labels of 63 and three dots make 255 bytes, though the wire form takes 257. The second
    // name has 3 * 63 + 62 + 1 letters and four dots, 256 bytes, with no label over 63, so only
    // the total can refuse it.
    const std::string label(63, 'a');
    const struct {
        std::string name;
        bool taken;
    } cases[] = {
        {label + "." + label + "." + label + "." + label, true},
        {label + "." + label + "." + label + "." + std::string(62, 'a') + ".b", false},
        {"", true},
    };
    for (const auto& c : cases) {
        NetlogonValue value = Pdc();
        value.dnsForestName = c.name;
        const auto decoded = Decode(value.Encode());
        // ASSERT ends the test when a name that should be taken is refused, so the code below does
        // not read an empty optional.
        ASSERT_EQ(decoded.has_value(), c.taken) << c.name.size();
        if (!decoded)
            continue;
        EXPECT_EQ(decoded->dnsForestName, c.name);
    }
}

// The value ends inside its last name.
TEST(DecodeNetlogonResponse, RefusesANameCutShort)
{
    for (const Bytes& name : {Bytes{0xC0}, Bytes{0x3F, 'a'}, Bytes{0x01, 'a'}}) {
        NetlogonValue value = Pdc();
        value.rawNames[NetlogonValue::clientSite] = name;
        Bytes bytes = value.Encode();
        // Cuts off whatever Encode puts after the name, or those bytes could complete it. What is
        // left is a pointer without its second byte, a label of 63 with one byte present, and a
        // label without the zero that ends a name.
        bytes.resize(value.OffsetOf(NetlogonValue::clientSite) + name.size());
        EXPECT_FALSE(Decode(bytes)) << name.size();
    }
}

TEST(DecodeNetlogonResponse, RefusesAPointerLoop)
{
    // The forest is "a" and a pointer to the domain name; that points back into the forest.
    NetlogonValue value = Pdc();
    // The forest fills offsets 24 to 27, so the domain starts at 28. Following both pointers would
    // add "a" without end; the first is refused, as 28 is not before 24.
    value.rawNames[NetlogonValue::forest] = {0x01, 'a', 0xC0, 28};
    value.rawNames[NetlogonValue::domain] = {0xC0, 24};  // at offset 28
    EXPECT_FALSE(Decode(value.Encode()));
}

TEST(DecodeNetlogonResponse, FollowsBackwardPointersAndRefusesLeftovers)
{
    NetlogonValue value = Pdc();
    value.rawNames[NetlogonValue::domain] = {0xC0, 24};
    const auto decoded = Decode(value.Encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->dnsDomainName, "corp.example");

    Bytes longer = Pdc().Encode();
    longer.push_back(0);
    EXPECT_FALSE(Decode(longer));
    // longer has one byte too many, so size() - 1 is the length of the plain value. The loop stops
    // before it and tries each shorter length.
    for (std::size_t size = 0; size < longer.size() - 1; ++size)
        EXPECT_FALSE(Decode(Bytes(longer.begin(), longer.begin() + static_cast<long>(size)))) << size;
}

TEST(IsPdcAnswer, RefusesWhatALookupMustNotPrint)
{
    NetlogonValue noPdc = Pdc();
    noPdc.flags = 0x13fc;
    const struct {
        const char* what;
        NetlogonValue value;
        const char* why;  // the rule, as the trace names it
    } cases[] = {
        {"no PDC flag", noPdc, "no-pdc-flag"},
        {"escape sequence", Pdc("PDC\x1b[2J"), "computer-name-unfit"},
        {"C1 control in UTF-8", Pdc("PDC\xc2\x9b" "2J"), "computer-name-unfit"},
        {"invalid UTF-8", Pdc("PDC\xe9"), "computer-name-unfit"},
        {"sixteen characters", Pdc("ABCDEFGHIJKLMNOP"), "computer-name-over-15"},
        {"no name at all", Pdc("", ""), "no-name"},
        {"control in the host name", Pdc("PDC7", "pdc7\n.corp.example"), "host-name-unfit"},
    };
    for (const auto& c : cases) {
        const auto decoded = Decode(c.value.Encode());
        ASSERT_TRUE(decoded) << c.what;
        EXPECT_FALSE(IsPdcAnswer(*decoded)) << c.what;
        EXPECT_STREQ(WhyNotPdcAnswer(*decoded), c.why) << c.what;
    }
    const auto taken = Decode(Pdc().Encode());
    ASSERT_TRUE(taken);
    EXPECT_EQ(WhyNotPdcAnswer(*taken), nullptr);
}

TEST(IsPdcAnswer, TakesFifteenCharactersAndTheHostNameWhenNoNetbiosName)
{
    // É takes two bytes, so the name has 16 bytes but 15 characters; a limit counted in bytes
    // would refuse it.
    const auto fifteen = Decode(Pdc("\xc3\x89" "BCDEFGHIJKLMNO").Encode());  // É counts as one
    ASSERT_TRUE(fifteen);
    EXPECT_TRUE(IsPdcAnswer(*fifteen));

    const auto unnamed = Decode(Pdc("").Encode());
    ASSERT_TRUE(unnamed);
    EXPECT_TRUE(IsPdcAnswer(*unnamed));
    EXPECT_EQ(ControllerName(*unnamed), "\\\\pdc7.corp.example");
}

TEST(IsPdcAnswer, RefusesOtherOpcodes)
{
    for (std::uint16_t opcode : {24, 25}) {
        NetlogonValue value = Pdc();
        value.opcode = opcode;
        const auto decoded = Decode(value.Encode());
        ASSERT_TRUE(decoded);
        EXPECT_FALSE(IsPdcAnswer(*decoded)) << opcode;
    }
    // Opcodes 24 and 25 decode and are refused only as PDC answers; 19 is refused by the decoder
    // itself.
    NetlogonValue nineteen = Pdc();
    nineteen.opcode = 19;
    EXPECT_FALSE(Decode(nineteen.Encode()));
}

TEST(AnswersQuestion, TakesOnlyThePdcOfTheDomainAsked)
{
    NetlogonValue noPdc = Pdc();
    noPdc.flags = 0x13fc;
    NetlogonValue other = Pdc();
    other.dnsDomainName = "other.example";
    // An empty field in the question is not compared, and the fields given must all match. The
    // value named other differs only in its DNS domain, so it fails for corp.example but answers
    // when CORP alone is asked.
    const struct {
        const char* what;
        NetlogonValue value;
        PdcQuestion question;
        bool answers;
    } cases[] = {
        {"the domain pinged", Pdc(), {"corp.example", ""}, true},
        {"in other letter case, with a final dot", Pdc(), {"CORP.Example.", ""}, true},
        {"another DNS domain", other, {"corp.example", ""}, false},
        {"a longer name", Pdc(), {"corp.example.com", ""}, false},
        {"the NetBIOS domain asked", Pdc(), {"corp.example", "corp"}, true},
        {"another NetBIOS domain", Pdc(), {"corp.example", "CORPNET"}, false},
        {"by NetBIOS domain alone", other, {"", "CORP"}, true},
        {"no PDC flag", noPdc, {"corp.example", "CORP"}, false},
    };
    for (const auto& c : cases) {
        const auto decoded = Decode(c.value.Encode());
        ASSERT_TRUE(decoded) << c.what;
        EXPECT_EQ(AnswersQuestion(*decoded, c.question), c.answers) << c.what;
    }
}

// The flags as nltest shows them, each bit by its name, in hex first so that the number can
// still be looked up; a bit without a name stays a number, never dropped.
TEST(NetlogonFlagsText, NamesEveryBitSet)
{
    const struct {
        std::uint32_t flags;
        const char* text;
    } cases[] = {
        {0, "0x00000000"},
        {0x1, "0x00000001:PDC"},
        // A Samba 4.17 DC's reply, as the captures hold it.
        {0x000013FD, "0x000013FD:PDC|GC|LDAP|DS|KDC|TIMESERV|CLOSEST|WRITABLE|GOOD_TIMESERV|FULL_SECRET_DOMAIN_6"},
        {0xE0000000, "0xE0000000:DNS_CONTROLLER|DNS_DOMAIN|DNS_FOREST"},
        {0x0000FC00, "0x0000FC00:NDNC|SELECT_SECRET_DOMAIN_6|FULL_SECRET_DOMAIN_6|WS|DS_8|DS_9"},
        {0x00010000, "0x00010000:DS_10"},
        {0x00000002, "0x00000002:0x00000002"},
        {0x10020001, "0x10020001:PDC|0x00020000|0x10000000"},
        {0xFFFFFFFF, "0xFFFFFFFF:PDC|0x00000002|GC|LDAP|DS|KDC|TIMESERV|CLOSEST|WRITABLE|GOOD_TIMESERV|NDNC|"
                     "SELECT_SECRET_DOMAIN_6|FULL_SECRET_DOMAIN_6|WS|DS_8|DS_9|DS_10|0x00020000|0x00040000|0x00080000|"
                     "0x00100000|0x00200000|0x00400000|0x00800000|0x01000000|0x02000000|0x04000000|0x08000000|"
                     "0x10000000|DNS_CONTROLLER|DNS_DOMAIN|DNS_FOREST"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NetlogonFlagsText(c.flags), c.text) << std::hex << c.flags;
}

}  // namespace
