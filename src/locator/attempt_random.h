// The message IDs and the SRV order of one attempt, from one read of the system's random
// source.
#pragma once

#include <cstdint>
#include <random>
#include <sys/random.h>

struct Random {
    std::uint64_t state = 0;

    Random()
    {
        if (getrandom(&state, sizeof state, 0) != sizeof state)
            state = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    }
    std::uint32_t Next()  // splitmix64
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
    }
    std::uint32_t Below(std::uint32_t bound) { return bound == 0 ? 0 : Next() % bound; }
};
