/*
 * Works byte by byte in plain integer arithmetic, with the lift addend derived once per line by
 * LiftPattern before the loop.
 */
#include "effect/kernels.h"

namespace lumisect {

std::size_t StreamingThreshold() {
    // Beyond the last-level cache, write-allocate reads cost more than the
    // stores themselves.
    return std::size_t{8} << 20;
}

void LiftPattern(const std::uint8_t p[8], std::uint8_t h[8]) {
    for (int w = 0; w < 4; ++w) {
        // The inner casts drop the high bits that integer promotion sets under NOT. Bytes F8 FF
        // give word 0x0007 and h = 03 00; FF FE give 0x0100 and h = 80 00, a bit crossing between
        // bytes.
        const unsigned word = static_cast<unsigned>(static_cast<std::uint8_t>(~p[2 * w])) |
                              static_cast<unsigned>(static_cast<std::uint8_t>(~p[2 * w + 1])) << 8;
        const unsigned shifted = word >> 1;
        h[2 * w] = static_cast<std::uint8_t>(shifted);
        h[2 * w + 1] = static_cast<std::uint8_t>(shifted >> 8);
    }
}

void MaskLineScalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t length,
                    const std::uint8_t* pattern) {
    for (std::size_t i = 0; i < length; ++i)
        dst[i] = static_cast<std::uint8_t>(src[i] & pattern[i & 3]);
}

void LiftLineScalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t length,
                    const std::uint8_t* pattern) {
    std::uint8_t h[8];
    LiftPattern(pattern, h);
    for (std::size_t i = 0; i < length; ++i) {
        // The sum is held in an unsigned so it can exceed 255 before clamping.
        const unsigned v = static_cast<unsigned>(src[i] & pattern[i & 7]) + h[i & 7];
        dst[i] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
    }
}

#if defined(__i386__) || defined(__x86_64__)
void ReleaseMmxState() {
    __asm__ volatile("emms");
}
void StreamingStoresDone() {
    // Non-temporal stores are weakly ordered; the memory clobber also stops the compiler moving
    // accesses across the fence.
    __asm__ volatile("sfence" ::: "memory");
}
#else
void StreamingStoresDone() {}
void ReleaseMmxState() {}
#endif

} // namespace lumisect
