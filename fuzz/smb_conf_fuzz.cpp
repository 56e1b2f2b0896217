// The smb.conf readers, on any text: the WINS servers and the domain of a Samba member.
#include "locator/joined_domain.h"
#include "locator/nbns_targets.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto servers = nbns::WinsServersOf(text);
    for (auto at = servers.begin(); at != servers.end(); ++at)
        if (*at == nbns::Ipv4Address{} || *at == nbns::Ipv4Address{255, 255, 255, 255} ||
            std::find(at + 1, servers.end(), *at) != servers.end())
            __builtin_trap();  // never a non-address, never one twice
    const auto domain = SambaJoinedDomain(text);
    if (domain && (domain->empty() || domain->size() > std::max<std::size_t>(size, 9)))
        __builtin_trap();  // a name from the text (lines may be joined), or WORKGROUP
    return 0;
}
