// The smb.conf reader that finds the WINS servers, on any text.
#include "locator/nbns_targets.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto servers =
        nbns::WinsServersOf(std::string_view(reinterpret_cast<const char*>(data), size));
    for (auto at = servers.begin(); at != servers.end(); ++at)
        if (*at == nbns::Ipv4Address{} || *at == nbns::Ipv4Address{255, 255, 255, 255} ||
            std::find(at + 1, servers.end(), *at) != servers.end())
            __builtin_trap();  // never a non-address, never one twice
    return 0;
}
