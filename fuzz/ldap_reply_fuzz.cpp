// The BER reader as the LDAP ping reply parser drives it, on any datagram.
#include "locator/cldap.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ber::Bytes value;
    if (ParseLdapPingReply(data, size, 1, value) == PingReply::entry) {
        // The value must lie inside the datagram.
        if (value.data < data || value.data + value.size > data + size)
            __builtin_trap();
    }
    // Element by element, as deep as the input nests.
    ber::Bytes stack[64] = {{data, size}};
    int depth = 1;
    while (depth > 0) {
        ber::Bytes& top = stack[depth - 1];
        std::uint8_t tag = 0;
        ber::Bytes contents;
        if (!ber::ReadElement(top, tag, contents)) {
            --depth;
            continue;
        }
        std::int64_t number = 0;
        if (tag == ber::integer)
            ber::ReadInteger(contents, number);
        if ((tag & 0x20) && depth < 64)
            stack[depth++] = contents;
    }
    return 0;
}
