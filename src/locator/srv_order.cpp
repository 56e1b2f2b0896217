#include "srv_order.h"

#include <algorithm>

std::vector<SrvRecord> OrderSrvRecords(std::vector<SrvRecord> records,
                                       const std::function<std::uint32_t(std::uint32_t)>& randomBelow)
{
    // Zero weights first within a priority, as RFC 2782 has them, so they keep a small
    // chance of being chosen early.
    std::stable_sort(records.begin(), records.end(), [](const SrvRecord& a, const SrvRecord& b) {
        if (a.priority != b.priority)
            return a.priority < b.priority;
        return a.weight == 0 && b.weight != 0;
    });

    std::vector<SrvRecord> ordered;
    ordered.reserve(records.size());
    for (auto group = records.begin(); group != records.end();) {
        auto groupEnd = std::find_if(group, records.end(), [&](const SrvRecord& r) {
            return r.priority != group->priority;
        });
        while (group != groupEnd) {
            std::uint32_t total = 0;
            for (auto it = group; it != groupEnd; ++it)
                total += it->weight;
            // Pick the first record whose running sum reaches a number in [0, total].
            const std::uint32_t pick = randomBelow(total + 1);
            auto chosen = group;
            for (std::uint32_t sum = chosen->weight; sum < pick; sum += chosen->weight)
                ++chosen;
            ordered.push_back(*chosen);
            std::rotate(group, chosen, chosen + 1);  // the chosen one leaves the group
            ++group;
        }
    }
    return ordered;
}
