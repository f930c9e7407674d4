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

enum Op { kCopy, kMask, kLift };

// The 8-byte AND and add patterns of an operation; a copy ANDs with all ones.
template <Op O>
void MakePatterns(const std::uint8_t* pattern, std::uint8_t m8[8], std::uint8_t h8[8]) {
    if (O == kCopy) {
        std::memset(m8, 0xFF, 8);
        std::memset(h8, 0, 8);
    } else if (O == kMask) {
        std::memcpy(m8, pattern, 4);
        std::memcpy(m8 + 4, pattern, 4);
        std::memset(h8, 0, 8);
    } else {
        std::memcpy(m8, pattern, 8);
        LiftPattern(pattern, h8);
    }
}

// Bytes one at a time, the pattern starting at `phase`.
template <Op O>
void Bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const std::uint8_t* m8,
           const std::uint8_t* h8, std::size_t phase) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = (phase + i) & 7;
        if (O == kLift) {
            const unsigned v = static_cast<unsigned>(src[i] & m8[k]) + h8[k];
            dst[i] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
        } else {
            dst[i] = static_cast<std::uint8_t>(src[i] & m8[k]);
        }
    }
}

void Rotate(const std::uint8_t* in, std::uint8_t* out, std::size_t by) {
    for (std::size_t k = 0; k < 8; ++k)
        out[k] = in[(by + k) & 7];
}

std::int64_t Word64(const std::uint8_t* p) {
    std::int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

template <Op O>
__attribute__((target("sse2"))) inline __m128i Apply128(__m128i v, __m128i m, __m128i h) {
    if (O != kCopy)
        v = _mm_and_si128(v, m);
    if (O == kLift)
        v = _mm_adds_epu8(v, h);
    return v;
}

template <bool Stream>
__attribute__((target("sse2"))) inline void Put128(std::uint8_t* at, __m128i v) {
    if (Stream)
        _mm_stream_si128(reinterpret_cast<__m128i*>(at), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v);
}

// One 8-byte step with the patterns of the 16-byte registers (an 8-byte step
// keeps the pattern's phase). Returns the new position.
template <Op O>
__attribute__((target("sse2"))) inline std::size_t Tail8(const std::uint8_t* src, std::uint8_t* dst,
                                                         std::size_t i, std::size_t length,
                                                         __m128i m, __m128i h) {
    if (i + 8 > length)
        return i;
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), Apply128<O>(v, m, h));
    return i + 8;
}

template <Op O>
__attribute__((target("avx2"))) inline __m256i Apply256(__m256i v, __m256i m, __m256i h) {
    if (O != kCopy)
        v = _mm256_and_si256(v, m);
    if (O == kLift)
        v = _mm256_adds_epu8(v, h);
    return v;
}

template <bool Stream>
__attribute__((target("avx2"))) inline void Put256(std::uint8_t* at, __m256i v) {
    if (Stream)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(at), v);
    else
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
}

template <Op O, bool Stream>
__attribute__((target("sse2"))) void LineSse2(const std::uint8_t* src, std::uint8_t* dst,
                                              std::size_t length, const std::uint8_t* pattern) {
    std::uint8_t m8[8], h8[8], mr[8], hr[8];
    MakePatterns<O>(pattern, m8, h8);
    std::size_t i = 0;
    if (Stream) {
        i = (16 - (reinterpret_cast<std::uintptr_t>(dst) & 15)) & 15;
        if (i > length)
            i = length;
        Bytes<O>(src, dst, i, m8, h8, 0);
    }
    Rotate(m8, mr, i);
    Rotate(h8, hr, i);
    const __m128i m = _mm_set1_epi64x(Word64(mr));
    const __m128i h = _mm_set1_epi64x(Word64(hr));
    for (; i + 64 <= length; i += 64) {
        const __m128i a =
            Apply128<O>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), m, h);
        const __m128i b =
            Apply128<O>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16)), m, h);
        const __m128i c =
            Apply128<O>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32)), m, h);
        const __m128i d =
            Apply128<O>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48)), m, h);
        Put128<Stream>(dst + i, a);
        Put128<Stream>(dst + i + 16, b);
        Put128<Stream>(dst + i + 32, c);
        Put128<Stream>(dst + i + 48, d);
    }
    for (; i + 16 <= length; i += 16)
        Put128<Stream>(
            dst + i, Apply128<O>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), m, h));
    i = Tail8<O>(src, dst, i, length, m, h);
    Bytes<O>(src + i, dst + i, length - i, m8, h8, i & 7);
}

template <Op O, bool Stream>
__attribute__((target("avx2"))) void LineAvx2(const std::uint8_t* src, std::uint8_t* dst,
                                              std::size_t length, const std::uint8_t* pattern) {
    std::uint8_t m8[8], h8[8], mr[8], hr[8];
    MakePatterns<O>(pattern, m8, h8);
    std::size_t i = 0;
    if (Stream) {
        i = (32 - (reinterpret_cast<std::uintptr_t>(dst) & 31)) & 31;
        if (i > length)
            i = length;
        Bytes<O>(src, dst, i, m8, h8, 0);
    }
    Rotate(m8, mr, i);
    Rotate(h8, hr, i);
    const __m256i m = _mm256_set1_epi64x(Word64(mr));
    const __m256i h = _mm256_set1_epi64x(Word64(hr));
    for (; i + 128 <= length; i += 128) {
        const __m256i a =
            Apply256<O>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)), m, h);
        const __m256i b =
            Apply256<O>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32)), m, h);
        const __m256i c =
            Apply256<O>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 64)), m, h);
        const __m256i d =
            Apply256<O>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 96)), m, h);
        Put256<Stream>(dst + i, a);
        Put256<Stream>(dst + i + 32, b);
        Put256<Stream>(dst + i + 64, c);
        Put256<Stream>(dst + i + 96, d);
    }
    for (; i + 32 <= length; i += 32)
        Put256<Stream>(
            dst + i,
            Apply256<O>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)), m, h));
    const __m128i m128 = _mm256_castsi256_si128(m);
    const __m128i h128 = _mm256_castsi256_si128(h);
    if (i + 16 <= length) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), Apply128<O>(v, m128, h128));
        i += 16;
    }
    i = Tail8<O>(src, dst, i, length, m128, h128);
    Bytes<O>(src + i, dst + i, length - i, m8, h8, i & 7);
}

template <Op O, bool Stream, int Level>
void Line(const std::uint8_t* src, std::uint8_t* dst, std::size_t length,
          const std::uint8_t* pattern) {
    if (Level == 2)
        LineAvx2<O, Stream>(src, dst, length, pattern);
    else
        LineSse2<O, Stream>(src, dst, length, pattern);
}

template <int Level>
void CopyStream(const std::uint8_t* src, std::uint8_t* dst, std::size_t length) {
    Line<kCopy, true, Level>(src, dst, length, nullptr);
}

} // namespace
#endif

namespace {
void CopyPlain(const std::uint8_t* src, std::uint8_t* dst, std::size_t length) {
    std::memcpy(dst, src, length);
}
} // namespace

const LineKernels& KernelsForLevel(VectorLevel level) {
    static const LineKernels scalar = {
        VectorLevel::Scalar, "scalar",       MaskLineScalar, LiftLineScalar,
        MaskLineScalar,      LiftLineScalar, CopyPlain};
#if LSX_HAVE_X86
    static const LineKernels sse2 = {VectorLevel::Sse2,     "sse2",
                                     Line<kMask, false, 1>, Line<kLift, false, 1>,
                                     Line<kMask, true, 1>,  Line<kLift, true, 1>,
                                     CopyStream<1>};
    static const LineKernels avx2 = {VectorLevel::Avx2,     "avx2",
                                     Line<kMask, false, 2>, Line<kLift, false, 2>,
                                     Line<kMask, true, 2>,  Line<kLift, true, 2>,
                                     CopyStream<2>};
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
