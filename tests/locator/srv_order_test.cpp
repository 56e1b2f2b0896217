// The order in which the targets of SRV records are tried (RFC 2782).

#include "locator/srv_order.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>

namespace {

// Checks the order OrderSrvRecords gives to SRV records: first across priorities, with a random
// source fixed at 0, then within one priority, by counting which target comes first over many
// rounds. The random source is passed in as a function of an exclusive upper bound, so a test can
// fix the picks or seed them.
TEST(OrderSrvRecords, LowerPriorityFirst)
{
    std::vector<SrvRecord> records = {{2, 100, 389, NameFromDotted("c"), {}}, {0, 100, 389, NameFromDotted("a"), {}},
                                      {1, 0, 389, NameFromDotted("b"), {}}};
    const auto ordered = OrderSrvRecords(records, [](std::uint32_t) { return 0u; });
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(DottedName(ordered[0].target), "a");
    EXPECT_EQ(DottedName(ordered[1].target), "b");
    EXPECT_EQ(DottedName(ordered[2].target), "c");
}

TEST(OrderSrvRecords, WeightsGiveTheShareOfFirstPlaces)
{
    // The fixed seed repeats the same picks on each run, so the tolerances below do not fail by
    // chance.
    std::mt19937 generator(7);
    const auto randomBelow = [&](std::uint32_t bound) {
        // The distribution includes both ends, hence bound - 1; a bound of 0 would wrap round to
        // the largest value.
        return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(generator);
    };
    const std::vector<SrvRecord> records = {{0, 10, 389, NameFromDotted("light"), {}}, {0, 30, 389, NameFromDotted("heavy"), {}},
                                            {0, 0, 389, NameFromDotted("zero"), {}}};
    std::map<std::string, int> first;
    const int rounds = 20000;
    for (int i = 0; i < rounds; ++i) {
        const auto ordered = OrderSrvRecords(records, randomBelow);
        ASSERT_EQ(ordered.size(), 3u);
        ++first[DottedName(ordered[0].target)];
    }
    // Picks in [0, 40]: zero takes 0 (1/41), light 1..10, heavy 11..40.
    EXPECT_NEAR(first["heavy"] / double(rounds), 30.0 / 41, 0.02);
    EXPECT_NEAR(first["light"] / double(rounds), 10.0 / 41, 0.02);
    EXPECT_NEAR(first["zero"] / double(rounds), 1.0 / 41, 0.01);
}

}  // namespace
