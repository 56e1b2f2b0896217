/*
 * Turns a UTF-16 name into text of one-byte characters, walking it once up to its terminator.
 */
#include "console_text.h"

#include <cstdint>

std::wstring ConsoleText(LPCWSTR name)
{
    std::wstring text;
    for (const auto* unit = name; *unit != 0; ++unit) {
        const auto value = static_cast<std::uint16_t>(*unit);
        const bool highSurrogate = value >= 0xD800 && value <= 0xDBFF;
        // The current unit is not the terminator, so the next one can be read.
        const auto next = static_cast<std::uint16_t>(unit[1]);
        if (highSurrogate && next >= 0xDC00 && next <= 0xDFFF)
            ++unit;  // the pair is one character
        text.push_back(value <= 0xFF ? static_cast<wchar_t>(value) : L'?');
    }
    return text;
}
