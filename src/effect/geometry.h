// Pure picture arithmetic: the processed stretch of a line from Scale, and the
// luma mask pattern from Intensity.
#pragma once

#include <cstdint>

namespace lumisect {

struct LineGeometry {
    std::uint32_t start;  // byte offset of the processed stretch, a multiple of 8
    std::uint32_t length; // bytes from start to the end of the picture line
};

inline constexpr std::int32_t kScaleMin = 0;
inline constexpr std::int32_t kScaleMax = 100;

// Scale outside 0..100 is clamped and a negative width counts as 0, so the
// stretch always lies within the line. A line longer than 32 bits of bytes
// gives an empty geometry.
LineGeometry ComputeLineGeometry(std::int32_t scale, std::int32_t width, std::uint16_t bitCount);

// The mask byte for an Intensity: 0xFF with its low (Intensity / 13) mod 32
// bits cleared, 0 from 8 bits on. Defined for every 32-bit value.
std::uint8_t LumaMaskByte(std::int32_t intensity);

// m, 0xFF, m, 0xFF, m, 0xFF, m, 0xFF.
void FillLumaMask(std::uint8_t pattern[8], std::int32_t intensity);

} // namespace lumisect
