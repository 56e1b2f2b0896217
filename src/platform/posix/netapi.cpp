// NetGetDCName and NetApiBufferFree for systems without the Windows Network Management
// API, on the project's own PDC locator.

#include "platform.h"

#include "locator/pdc_locator.h"
#include "text/unicode.h"

#include <cstdlib>
#include <new>

namespace {

// The Windows status values this NetGetDCName returns: every one is chosen here.
constexpr NET_API_STATUS notEnoughMemory = 8;  // ERROR_NOT_ENOUGH_MEMORY
constexpr NET_API_STATUS notSupported = 50;    // ERROR_NOT_SUPPORTED

NET_API_STATUS StatusOf(LocateOutcome outcome)
{
    switch (outcome) {
    case LocateOutcome::found:
        return NERR_Success;
    case LocateOutcome::invalidName:
        return 123;   // ERROR_INVALID_NAME
    case LocateOutcome::noSuchName:
        return 9003;  // DNS_ERROR_RCODE_NAME_ERROR
    case LocateOutcome::noPdcRecord:
        return 9501;  // DNS_INFO_NO_RECORDS
    case LocateOutcome::dnsServerFailure:
        return 9002;  // DNS_ERROR_RCODE_SERVER_FAILURE
    case LocateOutcome::noDnsAnswer:
        return 1460;  // ERROR_TIMEOUT
    case LocateOutcome::noPdcAnswered:
    case LocateOutcome::noOwnDomain:
        return 2453;  // NERR_DCNotFound
    case LocateOutcome::noDescriptors:
        return 4;     // ERROR_TOO_MANY_OPEN_FILES
    }
    return 2453;
}

}  // namespace

NET_API_STATUS NetGetDCName(LPCWSTR serverName, LPCWSTR domainName, LPBYTE* buffer)
{
    *buffer = nullptr;
    if (serverName != nullptr)
        return notSupported;  // lookups are made by this computer only
    try {
        std::optional<std::string> domain;
        if (domainName != nullptr) {
            domain = Utf8FromUtf16(domainName);
            if (!domain)
                return StatusOf(LocateOutcome::invalidName);  // an unpaired surrogate
        }
        std::string controllerName;
        const LocateOutcome outcome = LocatePdc(domain, controllerName);
        if (outcome != LocateOutcome::found)
            return StatusOf(outcome);

        const int units = MultiByteToWideChar(CP_UTF8, 0, controllerName.c_str(), -1, nullptr, 0);
        auto* wide = static_cast<LPWSTR>(std::malloc(static_cast<std::size_t>(units) * sizeof(WCHAR)));
        if (wide == nullptr)
            return notEnoughMemory;
        MultiByteToWideChar(CP_UTF8, 0, controllerName.c_str(), -1, wide, units);
        *buffer = reinterpret_cast<LPBYTE>(wide);
        return NERR_Success;
    } catch (const std::bad_alloc&) {
        return notEnoughMemory;
    }
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer)
{
    std::free(buffer);
    return NERR_Success;
}
