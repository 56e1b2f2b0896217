// The NetBIOS name query response parser, on any datagram and any name asked. The first 16
// bytes are the name; the transaction ID is the datagram's own, so that the checks past the
// header are reached.
#include "locator/nbns.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    nbns::Name name{};
    if (size < name.size() + 2)
        return 0;
    std::copy(data, data + name.size(), name.begin());
    const std::uint8_t* datagram = data + name.size();
    const std::size_t datagramSize = size - name.size();
    const auto id = static_cast<std::uint16_t>(datagram[0] << 8 | datagram[1]);

    const auto addresses = nbns::ParseNameQueryResponse(datagram, datagramSize, id, name);
    if (addresses.size() * 6 > datagramSize)
        __builtin_trap();
    if (!addresses.empty()) {
        nbns::Name other = name;
        other[15] ^= 1;
        if (!nbns::ParseNameQueryResponse(datagram, datagramSize, id ^ 1, name).empty() ||
            !nbns::ParseNameQueryResponse(datagram, datagramSize, id, other).empty())
            __builtin_trap();  // an answer counts for one ID and one name only
    }
    for (const auto to : {nbns::QueryTo::broadcast, nbns::QueryTo::winsServer}) {
        const auto query = nbns::BuildNameQuery(id, name, to);
        if (!nbns::ParseNameQueryResponse(query.data(), query.size(), id, name).empty())
            __builtin_trap();  // a query is never its own answer
    }

    // The same bytes as a flat name someone typed.
    const std::string_view text(reinterpret_cast<const char*>(datagram),
                                std::min<std::size_t>(datagramSize, 20));
    if (const auto typed = nbns::NetbiosName(text, name[15])) {
        for (std::size_t i = 0; i < 15; ++i) {
            const std::uint8_t c = (*typed)[i];
            if (c < 0x20 || c > 0x7e || (c >= 'a' && c <= 'z'))
                __builtin_trap();
        }
        if ((*typed)[15] != name[15])
            __builtin_trap();
    }
    return 0;
}
