/*
 * Converts text between UTF-8 and UTF-16 and compares, trims and measures it, with case and space
 * taken as ASCII alone, whatever the locale. The two decoding directions treat bad input
 * differently: DecodeUtf8 yields U+FFFD and lets its caller go on, while Utf8FromUtf16 rejects the
 * whole text. DecodeUtf8 takes one sequence per call and the caller advances by the returned
 * length, as DisplayableLength does. No state is kept between calls.
 */
#include "unicode.h"

#include <cstdint>

// Needs size to be at least 1, as the lead byte is read unchecked. The result is at least 1 and at
// most size, so a loop that adds it moves forward and stops exactly at the end.
std::size_t DecodeUtf8(const unsigned char* text, std::size_t size, char32_t& codePoint)
{
    const unsigned char lead = text[0];
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could begin only overlong forms, so they end in the last branch, with stray
    // continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        codePoint = replacementCharacter;
        return 1;
    }
    // Keeps the lead's payload bits: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82
    // AC starts as 0x2, grows to 0x82 and ends as 0x20AC.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char lowest = i == 1 ? low : 0x80;
        const unsigned char highest = i == 1 ? high : 0xBF;
        if (i >= size || text[i] < lowest || text[i] > highest) {
            codePoint = replacementCharacter;
            // The byte that broke the sequence is not consumed, as it may begin the next
            // character: E2 82 41 gives one U+FFFD for two bytes, then 'A'.
            return i;
        }
        value = (value << 6) | (text[i] & 0x3F);
    }
    codePoint = value;
    return length;
}

void AppendUtf8(std::string& text, char32_t codePoint)
{
    if (codePoint < 0x80) {
        text.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        text.push_back(static_cast<char>(0xC0 | codePoint >> 6));
        text.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        text.push_back(static_cast<char>(0xE0 | codePoint >> 12));
        text.push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xF0 | codePoint >> 18));
        text.push_back(static_cast<char>(0x80 | (codePoint >> 12 & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

std::size_t EncodeUtf16(char32_t codePoint, char16_t units[2])
{
    if (codePoint < 0x10000) {
        units[0] = static_cast<char16_t>(codePoint);
        return 1;
    }
    // Subtracting 0x10000 leaves 20 bits, ten for each unit: U+1F600 leaves 0xF600, which gives
    // 0xD83D and 0xDE00.
    units[0] = static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
    return 2;
}

std::optional<std::string> Utf8FromUtf16(const char16_t* text)
{
    std::string utf8;
    for (const char16_t* unit = text; *unit != 0; ++unit) {
        char32_t codePoint = static_cast<std::uint16_t>(*unit);
        // A low surrogate met here is unpaired, since the second unit of a valid pair is skipped
        // below.
        if (codePoint >= 0xDC00 && codePoint <= 0xDFFF)
            return std::nullopt;
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
            // Stays within the text: at worst this is the terminating NUL, which fails the range
            // test.
            const char32_t low = static_cast<std::uint16_t>(unit[1]);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
            ++unit;
        }
        AppendUtf8(utf8, codePoint);
    }
    return utf8;
}

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Letters outside ASCII must match byte for byte.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    const auto lower = LowerAscii;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

bool IsAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result views the caller's characters, so it must not outlive them.
std::string_view TrimmedAsciiSpace(std::string_view text)
{
    while (!text.empty() && IsAsciiSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsAsciiSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Counts code points, not bytes; empty text gives 0, and one control character makes the whole
// result -1.
long DisplayableLength(std::string_view text)
{
    long characters = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t at = 0; at < text.size(); ++characters) {
        char32_t codePoint = 0;
        at += DecodeUtf8(bytes + at, text.size() - at, codePoint);
        // U+FFFD stands for an ill-formed sequence, or for a byte that could not be widened.
        if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) ||
            codePoint == replacementCharacter)
            return -1;
    }
    return characters;
}
