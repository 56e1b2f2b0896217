/*
 * Reads a script into the answers that a scripted NetGetDCName gives in turn. ReadScript splits
 * each line into a status and the rest, and DecodeName turns the rest of a success into UTF-16.
 */
#include "script.h"

#include "text/unicode.h"

#include <cstdlib>
#include <fstream>

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A name of the script: UTF-8, with a backslash, "u" and four hex digits for any one UTF-16
// code unit (an unpaired surrogate among them).
std::u16string DecodeName(const std::string& text)
{
    std::u16string name;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t at = 0; at < text.size();) {
        if (text.compare(at, 2, "\\u") == 0 && at + 6 <= text.size()) {
            int value = 0;
            bool hex = true;
            for (std::size_t i = at + 2; i < at + 6; ++i) {
                // A bad digit spoils value, but hex then stays false and value is not used.
                hex = hex && HexDigit(text[i]) >= 0;
                value = value * 16 + HexDigit(text[i]);
            }
            if (hex) {
                name.push_back(static_cast<char16_t>(value));
                at += 6;
                continue;
            }
        }
        char32_t codePoint = 0;
        at += DecodeUtf8(bytes + at, text.size() - at, codePoint);
        char16_t units[2];
        name.append(units, EncodeUtf16(codePoint, units));
    }
    return name;
}

}  // namespace

std::vector<ScriptedAnswer> ReadScript(const char* path)
{
    std::vector<ScriptedAnswer> answers;
    std::ifstream file(path, std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        // The file is opened in binary, so a CRLF line still carries its CR.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        char* end = nullptr;
        ScriptedAnswer answer;
        answer.status = static_cast<std::uint32_t>(std::strtoul(line.c_str(), &end, 10));
        const std::string rest = *end == ' ' ? std::string(end + 1) : std::string(end);
        // One bad line, such as "2453 x" or one without a number, rejects the whole script.
        if (end == line.c_str() || (answer.status != 0 && !rest.empty()))
            return {};
        if (answer.status == 0) {
            // For "0 echo" the name is filled in too, but AnswerName ignores it.
            answer.echoDomain = rest == "echo";
            answer.name = DecodeName(rest);
        }
        answers.push_back(answer);
    }
    return answers;
}
