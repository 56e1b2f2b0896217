// Reading a DNS message, following its aliases, and ordering the SRV records it holds, on
// any input; and writing a query for each question read, which must read back as that
// question.
#include "locator/dns_answer.h"
#include "locator/dns_query.h"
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
        std::uint32_t state = 1;
        const auto ordered = OrderSrvRecords(services, [&](std::uint32_t bound) {
            state = state * 1103515245u + 12345u;
            return bound == 0 ? 0 : state % bound;
        });
        if (ordered.size() != services.size())
            __builtin_trap();
        for (const SrvRecord& service : ordered)
            AddressesOf(*answer, service.target);
        const auto query = DnsQueryMessage(answer->header.id, question.name, question.type);
        if (!query)
            __builtin_trap();  // every name read fits on the wire
        const auto read = ParseDnsMessage(query->data(), query->size());
        if (!read || read->header.response || read->header.id != answer->header.id || read->questions.size() != 1 ||
            read->questions[0].name.labels != question.name.labels || read->questions[0].type != question.type ||
            read->questions[0].klass != dnsClassIn || query->size() != 12 + WireLength(question.name) + 4)
            __builtin_trap();
    }
    return 0;
}
