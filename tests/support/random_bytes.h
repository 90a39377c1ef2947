#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace ostrel::testing {

// Incompressible, reproducible bytes (xorshift64*, eight bytes a step: fast even unoptimised).
inline std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
        state ^= state >> 12U;
        state ^= state << 25U;
        state ^= state >> 27U;
        const std::uint64_t word = state * 0x2545F4914F6CDD1DULL;
        std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    return bytes;
}

}  // namespace ostrel::testing
