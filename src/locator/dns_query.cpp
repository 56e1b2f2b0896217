/*
 * Builds the bytes of one DNS query in wire order: the header, each label behind its length, a
 * zero byte, then type and class. A name that fails a length check yields no message, never a
 * partial one.
 */
#include "dns_query.h"

#include "dns_answer.h"

namespace {

void AppendBe16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> DnsQueryMessage(std::uint16_t id, const DnsName& name, std::uint16_t type)
{
    if (WireLength(name) > mostNameBytes)
        return std::nullopt;
    constexpr std::uint16_t recursionDesired = 0x0100;
    std::vector<std::uint8_t> message;
    message.reserve(12 + WireLength(name) + 4);
    AppendBe16(message, id);
    AppendBe16(message, recursionDesired);
    for (const std::uint16_t count : {1, 0, 0, 0})  // one question; no answer, authority, additional
        AppendBe16(message, count);
    for (const std::string& label : name.labels) {
        // A zero length would end the name early for its reader, and a length above 63 would need
        // the byte's two top bits, which the format reserves.
        if (label.empty() || label.size() > mostLabelBytes)
            return std::nullopt;
        message.push_back(static_cast<std::uint8_t>(label.size()));
        message.insert(message.end(), label.begin(), label.end());
    }
    message.push_back(0);
    AppendBe16(message, type);
    AppendBe16(message, dnsClassIn);
    return message;
}
