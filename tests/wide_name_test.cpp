// ConvertToWide over the UTF-8 code page, with the allocator's requests observed through
// the linker's --wrap=malloc.

#include "wide_name.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

extern "C" void* __real_malloc(std::size_t size);

namespace {
// Shared between the malloc wrapper and Widen; lastRequest keeps just the newest size, so it
// describes a conversion fully when requests is 1.
std::size_t lastRequest = 0;
std::size_t requests = 0;
bool failRequests = false;
}  // namespace

// C linkage keeps the symbol unmangled, so it matches the name the linker substitutes for malloc.
extern "C" void* __wrap_malloc(std::size_t size)
{
    lastRequest = size;
    ++requests;
    // A refused request has already been recorded, so tests can count attempts that returned null.
    return failRequests ? nullptr : __real_malloc(size);
}

namespace {

struct Widened {
    std::u16string text;  // up to the terminator
    bool present = false;
    std::size_t requestedBytes = 0;
    std::size_t requestCount = 0;
};

Widened Widen(const char* text)
{
    // Reset right before the call, so allocations made earlier by the test framework are not
    // counted.
    requests = 0;
    lastRequest = 0;
    LPWSTR wide = reinterpret_cast<LPWSTR>(1);  // must be overwritten in every case
    ConvertToWide(text, &wide);
    // The counters are copied before the text is assigned below, since growing that string could
    // itself reach malloc and change them.
    Widened result{{}, wide != nullptr, lastRequest, requests};
    if (wide != nullptr) {
        result.text = wide;
        std::free(wide);
    }
    return result;
}

TEST(ConvertToWide, NullAndEmptyGiveNothingWithoutAllocating)
{
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        const Widened widened = Widen(text);
        EXPECT_FALSE(widened.present);
        EXPECT_EQ(widened.requestCount, 0u);
    }
}

TEST(ConvertToWide, OneLetterTakesFourBytes)
{
    const Widened widened = Widen("x");
    EXPECT_EQ(widened.text, u"x");
    EXPECT_EQ(widened.requestCount, 1u);
    // One UTF-16 unit for the letter plus one for the terminator, two bytes each.
    EXPECT_EQ(widened.requestedBytes, 4u);
}

struct WideningCase {
    const char* name;
    const char* input;
    std::u16string expected;
};

// Found by GoogleTest through argument-dependent lookup, so a failure shows the case name instead
// of the struct's raw bytes.
void PrintTo(const WideningCase& c, std::ostream* os)
{
    *os << c.name;
}

class Widening : public ::testing::TestWithParam<WideningCase> {};

TEST_P(Widening, GivesUtf16WithinTwiceTheLengthPlusTwo)
{
    const auto& c = GetParam();
    const Widened widened = Widen(c.input);
    ASSERT_TRUE(widened.present);
    EXPECT_EQ(widened.text, c.expected);
    // Sized from input bytes, not from resulting units: "caf\xc3\xa9" has 5 bytes, so 12 are
    // requested although 4 units and a terminator fill 10. UTF-8 never yields more UTF-16 units
    // than it has bytes, so the bound holds.
    EXPECT_EQ(widened.requestedBytes, 2 * std::string(c.input).size() + 2);
}

// Malformed input gives one U+FFFD per maximal ill-formed piece: E6 9D is a valid prefix and gives
// one, while A0 cannot follow ED, so ED A0 80 gives three.
INSTANTIATE_TEST_SUITE_P(
    Texts, Widening,
    ::testing::Values(
        WideningCase{"Ascii", "corp-01.example.test", u"corp-01.example.test"},
        WideningCase{"TwoByteCharacter", "caf\xc3\xa9", u"caf\u00e9"},             // two bytes, one code unit
        WideningCase{"ThreeByteCharacter", "\xe6\x9d\xb1.jp", u"\u6771.jp"},          // three bytes, one code unit
        WideningCase{"FourByteCharacter", "\xf0\x9f\x98\x80", u"\U0001F600"},        // four bytes, a surrogate pair
        WideningCase{"LatinOneByte", "a\xe9z", u"a\ufffdz"},                     // Latin-1 byte: not UTF-8
        WideningCase{"Overlong", "\xc0\xaf", u"\ufffd\ufffd"},               // overlong form
        WideningCase{"EncodedSurrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},     // an encoded surrogate
        WideningCase{"Truncated", "\xe6\x9d", u"\ufffd"},                     // truncated at the end
        WideningCase{"AboveUnicode", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
        WideningCase{"NeverUtf8Bytes", "\xff\xfe", u"\ufffd\ufffd"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConvertToWide, ExhaustedAllocatorGivesNothing)
{
    failRequests = true;
    const Widened widened = Widen("corp.example");
    // Cleared before the expectations, which may need to allocate.
    failRequests = false;
    EXPECT_FALSE(widened.present);
    EXPECT_EQ(widened.requestCount, 1u);
}

TEST(MultiByteToWideChar, ReportsSizeAndRefusesShortBuffers)
{
    // Length -1 means null-terminated, so the count is four units plus the terminator.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "caf\xc3\xa9", -1, nullptr, 0), 5);
    char16_t buffer[4];
    // Four units hold the text but not its terminator, so the call returns 0.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "caf\xc3\xa9", -1, buffer, 4), 0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "ab", 2, buffer, 4), 2);  // no terminator asked
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "ab", -1, buffer, 4), 0);   // not this system's
}

}  // namespace
