// The Windows names the tool calls, provided on POSIX systems by the project's own layer:
// a PDC locator behind NetGetDCName, UTF-8 as the ANSI code page, and console-like text
// channels installed on the standard streams before main runs.
#pragma once

#include <cstdint>

typedef std::uint32_t DWORD;
typedef unsigned int UINT;
typedef DWORD NET_API_STATUS;
typedef char16_t WCHAR;  // one UTF-16 code unit, as on Windows
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef const char* LPCSTR;
typedef unsigned char BYTE;
typedef BYTE* LPBYTE;
typedef void* LPVOID;

constexpr NET_API_STATUS NERR_Success = 0;
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

// Converts text in the given code page to UTF-16, as the Windows call of the same name:
// a textLength of -1 includes the terminating NUL; a wideCapacity of 0 asks for the size.
// Returns the number of code units written (or needed), 0 on failure.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int textLength, LPWSTR wide,
                        int wideCapacity);

// Finds the primary domain controller of a domain (null: this computer's own domain).
// On success *buffer holds "\\NAME" as NUL-terminated UTF-16, released with NetApiBufferFree.
NET_API_STATUS NetGetDCName(LPCWSTR serverName, LPCWSTR domainName, LPBYTE* buffer);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);
