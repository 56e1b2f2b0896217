// Netlogon values a DC could send but the captures do not hold: the decoder must refuse
// bad compression, and a PDC lookup must refuse names unfit to print.

#include "locator/netlogon.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Name(const std::string& dotted)
{
    Bytes encoded;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t end = dotted.find('.', start);
        if (end == std::string::npos)
            end = dotted.size();
        encoded.push_back(static_cast<std::uint8_t>(end - start));
        encoded.insert(encoded.end(), dotted.begin() + static_cast<long>(start),
                       dotted.begin() + static_cast<long>(end));
        start = end + 1;
    }
    encoded.push_back(0);
    return encoded;
}

// A value with opcode 23, the PDC flag, and eight names in their wire form.
Bytes Value(const std::vector<Bytes>& names, std::uint32_t flags = 0x13fd)
{
    Bytes value = {23, 0, 0, 0, static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(flags >> 8),
                   0, 0};
    value.resize(24, 0xAB);  // DomainGuid
    for (const Bytes& name : names)
        value.insert(value.end(), name.begin(), name.end());
    value.insert(value.end(), {5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff});
    return value;
}

std::vector<Bytes> Names(const std::string& netbiosComputerName = "PDC7",
                         const std::string& dnsHostName = "pdc7.corp.example")
{
    return {Name("corp.example"), Name("corp.example"), Name(dnsHostName), Name("CORP"),
            Name(netbiosComputerName), Name(""), Name("Site"), Name("Site")};
}

std::optional<NetlogonResponse> Decode(const Bytes& value)
{
    return DecodeNetlogonResponse(value.data(), value.size(), 0x10000006);
}

TEST(DecodeNetlogonResponse, ReadsAPlainValue)
{
    const auto decoded = Decode(Value(Names()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->dnsHostName, "pdc7.corp.example");
    EXPECT_TRUE(IsPdcAnswer(*decoded));
    EXPECT_EQ(ControllerName(*decoded), "\\\\PDC7");
}

TEST(DecodeNetlogonResponse, RefusesBadCompression)
{
    const struct {
        const char* what;
        Bytes name;
    } cases[] = {
        {"pointer to itself", {0xC0, 24}},
        {"forward pointer", {0xC0, 0x7F}},
        {"pointer cut short", {0xC0}},
        {"reserved label type", {0x40, 'a', 0}},
        {"label past the end", {0x3F, 'a'}},
        {"no terminating zero", {0x01, 'a'}},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> names = Names();
        names[0] = c.name;
        Bytes value = Value(names);
        if (std::string(c.what) == "pointer cut short" || std::string(c.what) == "label past the end" ||
            std::string(c.what) == "no terminating zero")
            value.resize(24 + c.name.size());  // the name is the last thing in the value
        EXPECT_FALSE(Decode(value)) << c.what;
    }
}

TEST(DecodeNetlogonResponse, RefusesAPointerLoop)
{
    // Name 0 is "a" followed by a pointer to name 1; name 1 points back into name 0.
    std::vector<Bytes> names = Names();
    names[0] = {0x01, 'a', 0xC0, 28};
    names[1] = {0xC0, 24};  // at offset 28: back to 24, which leads to 28 again
    EXPECT_FALSE(Decode(Value(names)));
}

TEST(DecodeNetlogonResponse, FollowsBackwardPointersAndRefusesLeftovers)
{
    std::vector<Bytes> names = Names();
    names[1] = {0xC0, 24};
    const auto decoded = Decode(Value(names));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->dnsDomainName, "corp.example");

    Bytes longer = Value(Names());
    longer.push_back(0);
    EXPECT_FALSE(Decode(longer));
    for (std::size_t size = 0; size < longer.size() - 1; ++size)
        EXPECT_FALSE(Decode(Bytes(longer.begin(), longer.begin() + static_cast<long>(size)))) << size;
}

TEST(IsPdcAnswer, RefusesWhatALookupMustNotPrint)
{
    const struct {
        const char* what;
        std::vector<Bytes> names;
        std::uint32_t flags;
    } cases[] = {
        {"no PDC flag", Names(), 0x13fc},
        {"escape sequence", Names("PDC\x1b[2J"), 0x13fd},
        {"C1 control in UTF-8", Names("PDC\xc2\x9b" "2J"), 0x13fd},
        {"invalid UTF-8", Names("PDC\xe9"), 0x13fd},
        {"sixteen characters", Names("ABCDEFGHIJKLMNOP"), 0x13fd},
        {"no name at all", Names("", ""), 0x13fd},
        {"control in the host name", Names("PDC7", "pdc7\n.corp.example"), 0x13fd},
    };
    for (const auto& c : cases) {
        const auto decoded = Decode(Value(c.names, c.flags));
        ASSERT_TRUE(decoded) << c.what;
        EXPECT_FALSE(IsPdcAnswer(*decoded)) << c.what;
    }
}

TEST(IsPdcAnswer, TakesFifteenCharactersAndTheHostNameWhenNoNetbiosName)
{
    const auto fifteen = Decode(Value(Names("\xc3\x89" "BCDEFGHIJKLMNO")));  // É counts as one
    ASSERT_TRUE(fifteen);
    EXPECT_TRUE(IsPdcAnswer(*fifteen));

    const auto unnamed = Decode(Value(Names("")));
    ASSERT_TRUE(unnamed);
    EXPECT_TRUE(IsPdcAnswer(*unnamed));
    EXPECT_EQ(ControllerName(*unnamed), "\\\\pdc7.corp.example");
}

TEST(IsPdcAnswer, RefusesOtherOpcodes)
{
    for (std::uint8_t opcode : {24, 25}) {
        Bytes value = Value(Names());
        value[0] = opcode;
        const auto decoded = Decode(value);
        ASSERT_TRUE(decoded);
        EXPECT_FALSE(IsPdcAnswer(*decoded)) << int(opcode);
    }
    Bytes nineteen = Value(Names());
    nineteen[0] = 19;
    EXPECT_FALSE(Decode(nineteen));
}

}  // namespace
