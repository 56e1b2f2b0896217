// The count a command line asks for, read as one reading for the driver and the trace.
#pragma once

#include <cstdint>

namespace text {

// Reads a count the way the C library's atoi family does (white space, a sign, digits), but
// wrapping modulo 2^32 instead of saturating, so "-1" asks for 4294967295 attempts.
inline std::uint32_t ReadCount(const char* text)
{
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (isSpace(*text))
        ++text;
    const bool negative = *text == '-';
    if (*text == '+' || *text == '-')
        ++text;
    std::uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10u + static_cast<std::uint32_t>(*text - '0');
    return negative ? 0u - value : value;
}

}  // namespace text
