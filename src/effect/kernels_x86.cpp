// Vector versions of the line kernels. Each function carries its own target
// attribute, so the module runs on processors without them and picks a level
// once per object.
#include "effect/kernels.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define LSX_HAVE_X86 1
#endif

namespace lumisect {

#if LSX_HAVE_X86
namespace {

__attribute__((target("sse2"))) inline __m128i Broadcast8(const std::uint8_t* p8) {
    std::int64_t v;
    std::memcpy(&v, p8, 8);
    return _mm_set1_epi64x(v);
}

__attribute__((target("sse2"))) void MaskLineSse2(const std::uint8_t* src, std::uint8_t* dst,
                                                  std::size_t length,
                                                  const std::uint8_t* pattern) {
    std::uint8_t p8[8];
    std::memcpy(p8, pattern, 4);
    std::memcpy(p8 + 4, pattern, 4);
    const __m128i m = Broadcast8(p8);
    std::size_t i = 0;
    for (; i + 64 <= length; i += 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_and_si128(a, m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), _mm_and_si128(b, m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 32), _mm_and_si128(c, m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 48), _mm_and_si128(d, m));
    }
    for (; i + 16 <= length; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_and_si128(a, m));
    }
    MaskLineScalar(src + i, dst + i, length - i, p8 + (i & 3));
}

__attribute__((target("sse2"))) void LiftLineSse2(const std::uint8_t* src, std::uint8_t* dst,
                                                  std::size_t length,
                                                  const std::uint8_t* pattern) {
    std::uint8_t h8[8];
    LiftPattern(pattern, h8);
    const __m128i m = Broadcast8(pattern);
    const __m128i h = Broadcast8(h8);
    std::size_t i = 0;
    for (; i + 64 <= length; i += 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
        a = _mm_adds_epu8(_mm_and_si128(a, m), h);
        b = _mm_adds_epu8(_mm_and_si128(b, m), h);
        c = _mm_adds_epu8(_mm_and_si128(c, m), h);
        d = _mm_adds_epu8(_mm_and_si128(d, m), h);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
    }
    for (; i + 16 <= length; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_adds_epu8(_mm_and_si128(a, m), h));
    }
    // i is a multiple of 16, so the pattern phase is unchanged.
    LiftLineScalar(src + i, dst + i, length - i, pattern);
}

__attribute__((target("avx2"))) inline __m256i Broadcast8x4(const std::uint8_t* p8) {
    std::int64_t v;
    std::memcpy(&v, p8, 8);
    return _mm256_set1_epi64x(v);
}

__attribute__((target("avx2"))) void MaskLineAvx2(const std::uint8_t* src, std::uint8_t* dst,
                                                  std::size_t length,
                                                  const std::uint8_t* pattern) {
    std::uint8_t p8[8];
    std::memcpy(p8, pattern, 4);
    std::memcpy(p8 + 4, pattern, 4);
    const __m256i m = Broadcast8x4(p8);
    std::size_t i = 0;
    for (; i + 128 <= length; i += 128) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 64));
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 96));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_and_si256(a, m));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_and_si256(b, m));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 64), _mm256_and_si256(c, m));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 96), _mm256_and_si256(d, m));
    }
    for (; i + 32 <= length; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_and_si256(a, m));
    }
    if (i + 16 <= length) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_and_si128(a, _mm256_castsi256_si128(m)));
        i += 16;
    }
    MaskLineScalar(src + i, dst + i, length - i, p8);
}

__attribute__((target("avx2"))) void LiftLineAvx2(const std::uint8_t* src, std::uint8_t* dst,
                                                  std::size_t length,
                                                  const std::uint8_t* pattern) {
    std::uint8_t h8[8];
    LiftPattern(pattern, h8);
    const __m256i m = Broadcast8x4(pattern);
    const __m256i h = Broadcast8x4(h8);
    std::size_t i = 0;
    for (; i + 128 <= length; i += 128) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 64));
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 96));
        a = _mm256_adds_epu8(_mm256_and_si256(a, m), h);
        b = _mm256_adds_epu8(_mm256_and_si256(b, m), h);
        c = _mm256_adds_epu8(_mm256_and_si256(c, m), h);
        d = _mm256_adds_epu8(_mm256_and_si256(d, m), h);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 64), c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 96), d);
    }
    for (; i + 32 <= length; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                            _mm256_adds_epu8(_mm256_and_si256(a, m), h));
    }
    if (i + 16 <= length) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        a = _mm_adds_epu8(_mm_and_si128(a, _mm256_castsi256_si128(m)), _mm256_castsi256_si128(h));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a);
        i += 16;
    }
    LiftLineScalar(src + i, dst + i, length - i, pattern);
}

} // namespace
#endif

const LineKernels& KernelsForLevel(VectorLevel level) {
    static const LineKernels scalar = {VectorLevel::Scalar, "scalar", MaskLineScalar,
                                       LiftLineScalar};
#if LSX_HAVE_X86
    static const LineKernels sse2 = {VectorLevel::Sse2, "sse2", MaskLineSse2, LiftLineSse2};
    static const LineKernels avx2 = {VectorLevel::Avx2, "avx2", MaskLineAvx2, LiftLineAvx2};
    switch (level) {
    case VectorLevel::Avx2:
        return avx2;
    case VectorLevel::Sse2:
        return sse2;
    case VectorLevel::Scalar:
        break;
    }
#else
    (void)level;
#endif
    return scalar;
}

} // namespace lumisect
