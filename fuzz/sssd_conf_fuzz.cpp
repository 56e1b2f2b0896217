// The sssd.conf reader, on any text.
#include "locator/joined_domain.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto domain = SssdJoinedDomain(text);
    if (domain && (domain->empty() || text.find(*domain) == std::string_view::npos))
        __builtin_trap();  // a name the text holds, never an empty one
    return 0;
}
