// A DNS query as glibc's res_mkquery writes it (RFC 1035 4.1): a header with RD set and one
// question of class IN, the name's labels uncompressed, no additional record.
#pragma once

#include "dns_name.h"

#include <cstdint>
#include <optional>
#include <vector>

// Empty when the name cannot go on the wire: a label empty or over 63 bytes, or the whole
// name over 255.
std::optional<std::vector<std::uint8_t>> DnsQueryMessage(std::uint16_t id, const DnsName& name, std::uint16_t type);
