// NetGetDCName and NetApiBufferFree answering from the script named by BRELVIX_SCRIPT, for
// the tool's scripted test variant. Checks the calls the tool makes: no server name, and
// every buffer released exactly once by the end of the run.

#include "platform.h"
#include "script.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unistd.h>

namespace {

std::vector<ScriptedAnswer> answers;
std::size_t nextAnswer = 0;
std::set<void*> outstanding;

[[noreturn]] void Fail(const char* message)
{
    std::fprintf(stderr, "scripted NetGetDCName: %s\n", message);
    std::_Exit(70);
}

void CheckAllReleased()
{
    if (!outstanding.empty())
        Fail("a returned buffer was never released");
}

}  // namespace

NET_API_STATUS NetGetDCName(LPCWSTR serverName, LPCWSTR domainName, LPBYTE* buffer)
{
    if (answers.empty()) {
        const char* path = std::getenv("BRELVIX_SCRIPT");
        answers = ReadScript(path != nullptr ? path : "");
        if (answers.empty())
            Fail("BRELVIX_SCRIPT names no readable script");
        std::atexit(CheckAllReleased);
    }
    if (serverName != nullptr)
        Fail("called with a server name");
    if (*buffer != nullptr)
        Fail("result holder not cleared before the call");

    const ScriptedAnswer& answer = answers[nextAnswer++ % answers.size()];
    if (answer.status != 0)
        return answer.status;

    const std::u16string name = AnswerName(answer, domainName);
    auto* copy = static_cast<WCHAR*>(std::malloc((name.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr)
        return 8;
    for (std::size_t i = 0; i < name.size(); ++i)
        copy[i] = static_cast<WCHAR>(name[i]);
    copy[name.size()] = 0;
    outstanding.insert(copy);
    *buffer = reinterpret_cast<LPBYTE>(copy);
    return 0;
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer)
{
    if (outstanding.erase(buffer) != 1)
        Fail("released a buffer it was not given, or released one twice");
    std::free(buffer);
    return 0;
}
