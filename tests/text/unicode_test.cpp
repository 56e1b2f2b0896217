// The one UTF-8 / UTF-16 coder and the rule for what may be shown.

#include "text/unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8FromUtf16, EncodesAndRefusesUnpairedSurrogates)
{
    // U+1F600 is the pair D83D DE00 in UTF-16 and must come out as one four-byte sequence, not two
    // of three bytes.
    EXPECT_EQ(Utf8FromUtf16(u"caf\u00e9\u6771\U0001F600").value_or(""),
              "caf\xc3\xa9\xe6\x9d\xb1\xf0\x9f\x98\x80");
    // The "x" fallback tells an empty result from a refusal.
    EXPECT_EQ(Utf8FromUtf16(u"").value_or("x"), "");
    // The three refusals are a high surrogate before an ordinary unit, a lone low one, and a high
    // one at the end.
    EXPECT_FALSE(Utf8FromUtf16(u"a\xd800z"));
    EXPECT_FALSE(Utf8FromUtf16(u"a\xdc00"));
    EXPECT_FALSE(Utf8FromUtf16(u"\xd800"));
}

// Each direction undoes the other over every scalar value.
TEST(Unicode, Utf8AndUtf16RoundTripEveryCodePoint)
{
    // Starts at 1 because the units are later passed as a zero-terminated string, which U+0000
    // would cut short.
    for (char32_t codePoint = 1; codePoint <= 0x10FFFF; ++codePoint) {
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF)
            continue;
        std::string utf8;
        AppendUtf8(utf8, codePoint);
        char32_t decoded = 0;
        ASSERT_EQ(DecodeUtf8(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), decoded),
                  utf8.size());
        ASSERT_EQ(decoded, codePoint);
        // Room for a surrogate pair and the terminator, which is placed at the count EncodeUtf16
        // returns.
        char16_t units[3] = {};
        units[EncodeUtf16(codePoint, units)] = 0;
        ASSERT_EQ(Utf8FromUtf16(units).value_or(""), utf8) << std::hex << codePoint;
    }
}

TEST(DecodeUtf8, ReplacesEachMaximalIllFormedSubpart)
{
    // taken is how many bytes one replacement character stands for. E6 9D is a valid start cut
    // short, so both go together; F4 90 would pass U+10FFFF, so F4 goes alone.
    const struct {
        const char* bytes;
        std::size_t taken;
    } cases[] = {
        {"\x80", 1}, {"\xc0\x80", 1}, {"\xe0\x80\x80", 1}, {"\xed\xa0\x80", 1},  // overlong, surrogate
        {"\xe6\x9d", 2}, {"\xf0\x9f\x98", 3}, {"\xf4\x90\x80\x80", 1}, {"\xff", 1},
    };
    for (const auto& c : cases) {
        char32_t codePoint = 0;
        const std::string text = c.bytes;
        EXPECT_EQ(DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), codePoint),
                  c.taken)
            << text.size();
        EXPECT_EQ(codePoint, replacementCharacter);
    }
}

TEST(DisplayableLength, CountsCharactersAndRefusesWhatCannotBeShown)
{
    // Lengths count characters, so the five bytes of "café" give 4, and one bad character turns
    // the whole result into -1. The last text needs its explicit size to keep the zero byte.
    const struct {
        std::string text;
        long length;
    } cases[] = {
        {"", 0},
        {"DC1", 3},
        {"caf\xc3\xa9", 4},
        {"\xf0\x9f\x98\x80", 1},
        {"a\tb", -1},
        {"\x1b[2J", -1},
        {"a\x7f", -1},
        {"a\xc2\x9b", -1},          // CSI, a C1 control
        {"a\xef\xbf\xbd", -1},      // U+FFFD
        {"a\xc3", -1},              // cut short
        {std::string("a\0b", 3), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DisplayableLength(c.text), c.length) << c.text;
}

TEST(EqualsIgnoringAsciiCase, FoldsAsciiLettersOnly)
{
    EXPECT_TRUE(EqualsIgnoringAsciiCase("NetLogon", "netlogon"));
    EXPECT_FALSE(EqualsIgnoringAsciiCase("netlogon", "netlogo"));
    // É and é differ only in their second byte, 0x89 against 0xA9, which is the ASCII case bit;
    // folding must leave such bytes alone.
    EXPECT_FALSE(EqualsIgnoringAsciiCase("\xc3\x89", "\xc3\xa9"));
    EXPECT_FALSE(EqualsIgnoringAsciiCase("[", "{"));  // 0x5B and 0x7B differ by the case bit
}

}  // namespace
