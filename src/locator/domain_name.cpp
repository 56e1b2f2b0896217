#include "domain_name.h"

#include "utf8.h"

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
        AppendUtf8(text, codePoint);
    }
    return text;
}

std::optional<std::string> CheckedDomainName(const std::string& name)
{
    std::string domain = name;
    if (!domain.empty() && domain.back() == '.')
        domain.pop_back();
    if (domain.empty() || domain.size() > 253 || DisplayableLength(domain) < 0 ||
        domain.find('\\') != std::string::npos)
        return std::nullopt;
    std::size_t labelLength = 0;
    for (std::size_t at = 0; at < domain.size(); ++at) {
        if (domain[at] == '.') {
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

bool SameDomainName(std::string_view a, std::string_view b)
{
    if (!a.empty() && a.back() == '.')
        a.remove_suffix(1);
    if (!b.empty() && b.back() == '.')
        b.remove_suffix(1);
    if (a.size() != b.size())
        return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

long DisplayableLength(const std::string& text)
{
    long characters = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t at = 0; at < text.size(); ++characters) {
        char32_t codePoint = 0;
        at += DecodeUtf8(bytes + at, text.size() - at, codePoint);
        // U+FFFD stands for an ill-formed sequence, or for a byte that could not be widened.
        if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) ||
            codePoint == utf8Replacement)
            return -1;
    }
    return characters;
}
