// A stand-in netapi32.dll for running the Windows program under Wine: NetGetDCName
// answers from the script named by BRELVIX_SCRIPT (see script.h), as the Linux scripted
// variant does. Misuse is reported on standard error, which the tests compare byte for
// byte: a call with a server name, a holder not cleared, a buffer released twice or never.

#include "script.h"

#include <windows.h>
#include <lm.h>

namespace {

ScriptedNetapi netapi;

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
    return ScriptedLookup(netapi, serverName, domainName, buffer, Complain);
}

extern "C" NET_API_STATUS WINAPI NetApiBufferFree(LPVOID buffer)
{
    return ScriptedRelease(netapi, buffer, Complain);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_DETACH && !netapi.outstanding.empty())
        Complain("a returned buffer was never released");
    return TRUE;
}
