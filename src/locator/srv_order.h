// The order in which to try a service's targets (RFC 2782): lowest priority first; within
// one priority, a weighted random order.
#pragma once

#include "dns_answer.h"

#include <cstdint>
#include <functional>
#include <vector>

// randomBelow(n) returns a uniformly chosen number in [0, n).
std::vector<SrvRecord> OrderSrvRecords(std::vector<SrvRecord> records,
                                       const std::function<std::uint32_t(std::uint32_t)>& randomBelow);
