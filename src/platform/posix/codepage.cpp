// The ANSI code page of current Unix systems is UTF-8. Invalid input becomes U+FFFD, one
// per maximal ill-formed subsequence, as Windows does without MB_ERR_INVALID_CHARS.

#include "platform.h"
#include "text/unicode.h"

#include <cstring>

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
        char16_t units[2];
        const std::size_t needed = EncodeUtf16(codePoint, units);
        if (wideCapacity != 0) {
            if (count + needed > static_cast<std::size_t>(wideCapacity))
                return 0;  // Windows: ERROR_INSUFFICIENT_BUFFER
            for (std::size_t i = 0; i < needed; ++i)
                wide[count + i] = units[i];
        }
        count += needed;
    }
    return static_cast<int>(count);
}
