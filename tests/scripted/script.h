// Answers for a scripted NetGetDCName, one per line of a script file, used in turn and
// then from the start again:
//   2453          a failure status
//   0 \\DC1       success with that name: UTF-8, where \uXXXX is one UTF-16 code unit
//   0 echo        success with "\\" and the domain name the call was given ("\\(null)")
// Blank lines and lines starting with "#" are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ScriptedAnswer {
    std::uint32_t status = 0;
    bool echoDomain = false;
    std::u16string name;
};

// Empty when the file cannot be read or holds a line that is not an answer.
std::vector<ScriptedAnswer> ReadScript(const char* path);

// The name a successful answer returns, for a call given this domain (null: none).
template <typename Unit>
std::u16string AnswerName(const ScriptedAnswer& answer, const Unit* domain)
{
    if (!answer.echoDomain)
        return answer.name;
    std::u16string name = domain == nullptr ? u"\\\\(null)" : u"\\\\";
    for (const Unit* unit = domain; unit != nullptr && *unit != 0; ++unit)
        name.push_back(static_cast<char16_t>(*unit));
    return name;
}
