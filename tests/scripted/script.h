// Answers for a scripted NetGetDCName, one per line of a script file, used in turn and
// then from the start again:
//   2453          a failure status
//   0 \\DC1       success with that name: UTF-8, where \uXXXX is one UTF-16 code unit
//   0 echo        success with "\\" and the domain name the call was given ("\\(null)")
// Blank lines and lines starting with "#" are skipped.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <set>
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

// The state of a scripted NetGetDCName over one run.
struct ScriptedNetapi {
    std::vector<ScriptedAnswer> answers;  // read from BRELVIX_SCRIPT on the first call
    std::size_t nextAnswer = 0;
    std::set<void*> outstanding;  // buffers handed out and not yet released
};

// One call: checks how the tool calls (no server name, a cleared holder), takes the next
// answer and, for a success, hands out a new buffer with its name. complain(text) is
// told of every misuse.
template <typename Unit, typename Complain>
std::uint32_t ScriptedLookup(ScriptedNetapi& netapi, const Unit* serverName,
                             const Unit* domainName, unsigned char** buffer, Complain complain)
{
    if (netapi.answers.empty()) {
        const char* path = std::getenv("BRELVIX_SCRIPT");
        netapi.answers = ReadScript(path != nullptr ? path : "");
        if (netapi.answers.empty()) {
            complain("BRELVIX_SCRIPT names no readable script");
            return 2453;
        }
    }
    if (serverName != nullptr)
        complain("called with a server name");
    if (*buffer != nullptr)
        complain("result holder not cleared before the call");

    const ScriptedAnswer& answer = netapi.answers[netapi.nextAnswer++ % netapi.answers.size()];
    if (answer.status != 0)
        return answer.status;
    const std::u16string name = AnswerName(answer, domainName);
    auto* copy = static_cast<Unit*>(std::malloc((name.size() + 1) * sizeof(Unit)));
    if (copy == nullptr)
        return 8;  // ERROR_NOT_ENOUGH_MEMORY
    for (std::size_t i = 0; i < name.size(); ++i)
        copy[i] = static_cast<Unit>(name[i]);
    copy[name.size()] = 0;
    netapi.outstanding.insert(copy);
    *buffer = reinterpret_cast<unsigned char*>(copy);
    return 0;
}

// Releases a buffer ScriptedLookup handed out; anything else is a misuse.
template <typename Complain>
std::uint32_t ScriptedRelease(ScriptedNetapi& netapi, void* buffer, Complain complain)
{
    if (netapi.outstanding.erase(buffer) != 1) {
        complain("released a buffer it was not given, or released one twice");
        return 87;  // ERROR_INVALID_PARAMETER
    }
    std::free(buffer);
    return 0;
}
