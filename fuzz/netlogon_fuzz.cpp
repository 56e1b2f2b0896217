// The Netlogon decoder and the checks made on what it gives, on any value.
// The first byte chooses the NtVer bits the request would have asked.
#include "locator/netlogon.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint32_t ntVersion = data[0] & 0x1e;
    const auto response = DecodeNetlogonResponse(data + 1, size - 1, ntVersion);
    if (response) {
        IsPdcAnswer(*response);
        if (ControllerName(*response).size() > 2 + 255)
            __builtin_trap();  // no name is longer than a DNS name
    }
    return 0;
}
