// Reproducible random bytes for picture tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace lumisect::testing {

inline std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

} // namespace lumisect::testing
