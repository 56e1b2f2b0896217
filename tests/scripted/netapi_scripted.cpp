// NetGetDCName and NetApiBufferFree answering from the script named by BRELVIX_SCRIPT, for
// the tool's scripted test variant. A misuse ends the run with status 70 and a message;
// so does a buffer never released by the end of the run.

#include "platform.h"
#include "script.h"

#include <cstdio>
#include <cstdlib>

namespace {

ScriptedNetapi netapi;

[[noreturn]] void Fail(const char* message)
{
    std::fprintf(stderr, "scripted NetGetDCName: %s\n", message);
    std::_Exit(70);
}

void CheckAllReleased()
{
    if (!netapi.outstanding.empty())
        Fail("a returned buffer was never released");
}

}  // namespace

NET_API_STATUS NetGetDCName(LPCWSTR serverName, LPCWSTR domainName, LPBYTE* buffer)
{
    if (netapi.answers.empty())
        std::atexit(CheckAllReleased);
    return ScriptedLookup(netapi, serverName, domainName, buffer, Fail);
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer)
{
    return ScriptedRelease(netapi, buffer, Fail);
}
