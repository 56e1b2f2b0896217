// Reading a DNS answer, and ordering the SRV records it holds, on any message.
#include "locator/dns_answer.h"
#include "locator/srv_order.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto answer = ParseDnsAnswer(data, size);
    if (answer) {
        std::uint32_t state = 1;
        const auto ordered = OrderSrvRecords(answer->services, [&](std::uint32_t bound) {
            state = state * 1103515245u + 12345u;
            return bound == 0 ? 0 : state % bound;
        });
        if (ordered.size() != answer->services.size())
            __builtin_trap();
    }
    return 0;
}
