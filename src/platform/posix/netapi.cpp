// NetGetDCName and NetApiBufferFree for systems without the Windows Network Management
// API, on the project's own PDC locator.

#include "platform.h"

#include "locator/domain_name.h"
#include "locator/pdc_locator.h"
#include "locator/status.h"

#include <cstdlib>
#include <new>

NET_API_STATUS NetGetDCName(LPCWSTR serverName, LPCWSTR domainName, LPBYTE* buffer)
{
    *buffer = nullptr;
    if (serverName != nullptr)
        return status::notSupported;  // lookups are made by this computer only
    try {
        std::optional<std::string> domain;
        if (domainName != nullptr) {
            const auto utf8 = Utf8FromWide(domainName);
            domain = utf8 ? CheckedDomainName(*utf8) : std::nullopt;
            if (!domain)
                return status::invalidName;
        }
        std::string controllerName;
        const NET_API_STATUS found = LocatePdc(domain, controllerName);
        if (found != status::success)
            return found;

        const int units = MultiByteToWideChar(CP_UTF8, 0, controllerName.c_str(), -1, nullptr, 0);
        auto* wide = static_cast<LPWSTR>(std::malloc(static_cast<std::size_t>(units) * sizeof(WCHAR)));
        if (wide == nullptr)
            return status::notEnoughMemory;
        MultiByteToWideChar(CP_UTF8, 0, controllerName.c_str(), -1, wide, units);
        *buffer = reinterpret_cast<LPBYTE>(wide);
        return status::success;
    } catch (const std::bad_alloc&) {
        return status::notEnoughMemory;
    }
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer)
{
    std::free(buffer);
    return NERR_Success;
}
