#include "effect/kernels.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace lumisect {

std::size_t StreamingThreshold() {
    // Beyond the last-level cache, write-allocate reads cost more than the
    // stores themselves.
    return std::size_t{8} << 20;
}

void LiftPattern(const std::uint8_t p[8], std::uint8_t h[8]) {
    for (int w = 0; w < 4; ++w) {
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
        const unsigned v = static_cast<unsigned>(src[i] & pattern[i & 7]) + h[i & 7];
        dst[i] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
    }
}

#if defined(__i386__) || defined(__x86_64__)
namespace {
unsigned ReadXcr0() {
    unsigned eax, edx;
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(eax), "=d"(edx) : "c"(0)); // xgetbv
    return eax;
}
} // namespace

VectorLevel DetectVectorLevel() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return VectorLevel::Scalar;
    if (!(edx & (1u << 26)))
        return VectorLevel::Scalar;
    const bool osxsave = ecx & (1u << 27);
    const bool avx = ecx & (1u << 28);
    if (osxsave && avx && (ReadXcr0() & 0x6) == 0x6 && __get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        if (ebx & (1u << 5))
            return VectorLevel::Avx2;
    }
    return VectorLevel::Sse2;
}

void ReleaseMmxState() {
    __asm__ volatile("emms");
}
void StreamingStoresDone() {
    __asm__ volatile("sfence" ::: "memory");
}
#else
void StreamingStoresDone() {}
VectorLevel DetectVectorLevel() {
    return VectorLevel::Scalar;
}
void ReleaseMmxState() {}
#endif

} // namespace lumisect
