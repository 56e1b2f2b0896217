#include "domain_name.h"

#include <cstdint>

std::optional<std::string> Utf8FromWide(LPCWSTR wide)
{
    std::string text;
    for (const WCHAR* unit = wide; *unit != 0; ++unit) {
        char32_t codePoint = static_cast<std::uint16_t>(*unit);
        if (codePoint >= 0xDC00 && codePoint <= 0xDFFF)
            return std::nullopt;
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
            const char32_t low = static_cast<std::uint16_t>(unit[1]);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
            ++unit;
        }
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
    return text;
}

std::optional<std::string> CheckedDomainName(const std::string& name)
{
    std::string domain = name;
    if (!domain.empty() && domain.back() == '.')
        domain.pop_back();
    if (domain.empty() || domain.size() > 253)
        return std::nullopt;
    std::size_t labelLength = 0;
    for (std::size_t at = 0; at < domain.size(); ++at) {
        const auto byte = static_cast<unsigned char>(domain[at]);
        if (byte < 0x20 || byte == 0x7F)
            return std::nullopt;
        // C1 controls (U+0080..U+009F) and U+FFFD, in their UTF-8 forms.
        if (byte == 0xC2 && at + 1 < domain.size() &&
            static_cast<unsigned char>(domain[at + 1]) <= 0x9F)
            return std::nullopt;
        if (domain.compare(at, 3, "\xEF\xBF\xBD") == 0)
            return std::nullopt;
        if (byte == '.') {
            if (labelLength == 0)
                return std::nullopt;
            labelLength = 0;
        } else if (++labelLength > 63) {
            return std::nullopt;
        }
    }
    if (labelLength == 0)
        return std::nullopt;  // ended in an empty label
    return domain;
}
