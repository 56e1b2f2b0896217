// The ANSI code page of current Unix systems is UTF-8. Invalid input becomes U+FFFD, one
// per maximal ill-formed subsequence, as Windows does without MB_ERR_INVALID_CHARS.

#include "platform.h"

#include <cstring>

namespace {

constexpr char16_t replacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[0..size); returns the bytes it takes and sets
// codePoint, or U+FFFD for an ill-formed prefix.
std::size_t DecodeUtf8(const unsigned char* text, std::size_t size, char32_t& codePoint)
{
    const unsigned char lead = text[0];
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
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
        codePoint = replacement;
        return 1;
    }
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char lowest = i == 1 ? low : 0x80;
        const unsigned char highest = i == 1 ? high : 0xBF;
        if (i >= size || text[i] < lowest || text[i] > highest) {
            codePoint = replacement;
            return i;
        }
        value = (value << 6) | (text[i] & 0x3F);
    }
    codePoint = value;
    return length;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int textLength, LPWSTR wide,
                        int wideCapacity)
{
    if ((codePage != CP_ACP && codePage != CP_UTF8) || flags != 0 || text == nullptr ||
        textLength < -1 || wideCapacity < 0)
        return 0;
    const std::size_t size =
        textLength == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(textLength);
    if (size == 0)
        return 0;

    std::size_t count = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t at = 0; at < size;) {
        char32_t codePoint = 0;
        at += DecodeUtf8(bytes + at, size - at, codePoint);
        const std::size_t needed = codePoint >= 0x10000 ? 2 : 1;
        if (wideCapacity != 0) {
            if (count + needed > static_cast<std::size_t>(wideCapacity))
                return 0;  // Windows: ERROR_INSUFFICIENT_BUFFER
            if (needed == 2) {
                wide[count] = static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10));
                wide[count + 1] = static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
            } else {
                wide[count] = static_cast<char16_t>(codePoint);
            }
        }
        count += needed;
    }
    return static_cast<int>(count);
}
