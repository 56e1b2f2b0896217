// A stand-in netapi32.dll for running the Windows program under Wine: NetGetDCName
// answers from the script named by BRELVIX_SCRIPT (see script.h), as the Linux scripted
// variant does. Misuse is reported on standard error, which the tests compare byte for
// byte: a call with a server name, a holder not cleared, a buffer released twice or never.

#include "script.h"

#include <windows.h>
#include <lm.h>

#include <cstdlib>
#include <set>

namespace {

std::vector<ScriptedAnswer> answers;
std::size_t nextAnswer = 0;
std::set<void*> outstanding;

void Complain(const char* message)
{
    DWORD written = 0;
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    WriteFile(err, "stand-in netapi32: ", 19, &written, nullptr);
    WriteFile(err, message, static_cast<DWORD>(lstrlenA(message)), &written, nullptr);
    WriteFile(err, "\r\n", 2, &written, nullptr);
}

}  // namespace

extern "C" NET_API_STATUS WINAPI NetGetDCName(LPCWSTR serverName, LPCWSTR domainName, LPBYTE* buffer)
{
    if (answers.empty()) {
        const char* path = std::getenv("BRELVIX_SCRIPT");
        answers = ReadScript(path != nullptr ? path : "");
        if (answers.empty()) {
            Complain("BRELVIX_SCRIPT names no readable script");
            return 2453;
        }
    }
    if (serverName != nullptr)
        Complain("called with a server name");
    if (*buffer != nullptr)
        Complain("result holder not cleared before the call");

    const ScriptedAnswer& answer = answers[nextAnswer++ % answers.size()];
    if (answer.status != 0)
        return answer.status;
    const std::u16string name = AnswerName(answer, domainName);
    auto* copy = static_cast<WCHAR*>(std::malloc((name.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    for (std::size_t i = 0; i < name.size(); ++i)
        copy[i] = static_cast<WCHAR>(name[i]);
    copy[name.size()] = 0;
    outstanding.insert(copy);
    *buffer = reinterpret_cast<LPBYTE>(copy);
    return NERR_Success;
}

extern "C" NET_API_STATUS WINAPI NetApiBufferFree(LPVOID buffer)
{
    if (outstanding.erase(buffer) != 1) {
        Complain("released a buffer it was not given, or released one twice");
        return ERROR_INVALID_PARAMETER;
    }
    std::free(buffer);
    return NERR_Success;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_DETACH && !outstanding.empty())
        Complain("a returned buffer was never released");
    return TRUE;
}
