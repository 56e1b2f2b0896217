// NetGetDCName and NetApiBufferFree for systems without the Windows Network Management API.

#include "platform.h"

#include <cstdlib>

NET_API_STATUS NetGetDCName(LPCWSTR, LPCWSTR, LPBYTE* buffer)
{
    *buffer = nullptr;
    return 2453;  // NERR_DCNotFound until the locator is in place
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer)
{
    std::free(buffer);
    return NERR_Success;
}
