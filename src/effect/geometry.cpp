/*
 * Computes in 64 bits so that the products cannot overflow, then narrows to the unsigned 32-bit
 * results.
 */
#include "effect/geometry.h"

#include <algorithm>

namespace lumisect {

LineGeometry ComputeLineGeometry(std::int32_t scale, std::int32_t width, std::uint16_t bitCount) {
    const std::int64_t s = std::clamp(scale, kScaleMin, kScaleMax);
    const std::int64_t w = std::max<std::int32_t>(width, 0);
    const std::int64_t lineBytes = (static_cast<std::int64_t>(bitCount) * w) >> 3;
    if (lineBytes > UINT32_MAX)
        return {0, 0};
    const std::int64_t processedPixels = (s * w) / 100; // truncation toward zero
    const std::int64_t untouchedPixels = w - processedPixels;
    // Rounding down to 8 can pull untouched bytes into the stretch: scale 50, width 100, 24 bits
    // gives 150, so start 144 and length 156.
    const std::int64_t start = ((untouchedPixels * bitCount) >> 3) & ~std::int64_t{7};
    return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(lineBytes - start)};
}

// Intensity 40 gives k = 3 and 0xF8; -13 gives k = -1, which wraps to 31 and yields 0.
std::uint8_t LumaMaskByte(std::int32_t intensity) {
    const std::int32_t k = intensity / 13;
    const unsigned s = static_cast<std::uint32_t>(k) & 31u;
    if (s >= 8)
        return 0;
    return static_cast<std::uint8_t>((0xFFu >> s) << s);
}

void FillLumaMask(std::uint8_t pattern[8], std::int32_t intensity) {
    const std::uint8_t m = LumaMaskByte(intensity);
    for (int i = 0; i < 8; i += 2) {
        pattern[i] = m;
        pattern[i + 1] = 0xFF;
    }
}

} // namespace lumisect
