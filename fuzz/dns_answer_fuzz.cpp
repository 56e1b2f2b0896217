// Reading a DNS message, following its aliases, and ordering the SRV records it holds, on
// any input.
#include "locator/dns_answer.h"
#include "locator/srv_order.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto answer = ParseDnsMessage(data, size);
    if (!answer)
        return 0;
    for (const DnsQuestion& question : answer->questions) {
        if (WireLength(question.name) > mostNameBytes)
            __builtin_trap();
        const auto services = ServicesOf(*answer, question.name);
        // Restarting from a fixed value for each question makes the order depend on the input
        // alone, so a failing input fails again on replay.
        std::uint32_t state = 1;
        const auto ordered = OrderSrvRecords(services, [&](std::uint32_t bound) {
            state = state * 1103515245u + 12345u;
            return bound == 0 ? 0 : state % bound;
        });
        // Ordering may rearrange the records but must not change their number.
        if (ordered.size() != services.size())
            __builtin_trap();
        // The results are dropped; the calls run to expose crashes on odd names.
        for (const SrvRecord& service : ordered)
            AddressesOf(*answer, service.target);
        AresQueryText(question.name);
    }
    return 0;
}
