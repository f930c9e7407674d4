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

// The AND and add patterns of an operation in a 16-byte register; the add
// pattern of the lift is NOT p taken as 16-bit words, each shifted right by one.
template <Op O>
__attribute__((target("sse2"))) inline void Patterns128(const std::uint8_t* pattern, __m128i& m,
                                                        __m128i& h) {
    const __m128i ones = _mm_set1_epi8(-1);
    if (O == kCopy) {
        m = ones;
        h = _mm_setzero_si128();
    } else if (O == kMask) {
        std::int32_t w;
        std::memcpy(&w, pattern, 4);
        m = _mm_set1_epi32(w);
        h = _mm_setzero_si128();
    } else {
        m = _mm_set1_epi64x(Word64(pattern));
        h = _mm_srli_epi16(_mm_andnot_si128(m, ones), 1);
    }
}

// Bytes up to an aligned destination, one at a time; the patterns are turned
// so that their first byte meets the byte after the head. Returns the head.
template <Op O>
__attribute__((target("sse2"))) std::size_t Head(const std::uint8_t* src, std::uint8_t* dst,
                                                 std::size_t length, std::size_t head, __m128i& m,
                                                 __m128i& h) {
    if (head > length)
        head = length;
    std::uint8_t m8[8], h8[8], mr[8], hr[8];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(m8), m);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(h8), h);
    Bytes<O>(src, dst, head, m8, h8, 0);
    Rotate(m8, mr, head);
    Rotate(h8, hr, head);
    m = _mm_set1_epi64x(Word64(mr));
    h = _mm_set1_epi64x(Word64(hr));
    return head;
}

// The last bytes, whose first byte meets the first byte of the patterns.
template <Op O>
__attribute__((target("sse2"))) void TailBytes(const std::uint8_t* src, std::uint8_t* dst,
                                               std::size_t n, __m128i m, __m128i h) {
    std::uint8_t m8[8], h8[8];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(m8), m);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(h8), h);
    Bytes<O>(src, dst, n, m8, h8, 0);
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
    __m128i m, h;
    Patterns128<O>(pattern, m, h);
    std::size_t i = 0;
    if (Stream) {
        const std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(dst) & 15)) & 15;
        if (head)
            i = Head<O>(src, dst, length, head, m, h);
    }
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
    if (i < length)
        TailBytes<O>(src + i, dst + i, length - i, m, h);
}

template <Op O, bool Stream>
__attribute__((target("avx2"))) void LineAvx2(const std::uint8_t* src, std::uint8_t* dst,
                                              std::size_t length, const std::uint8_t* pattern) {
    __m128i m128, h128;
    Patterns128<O>(pattern, m128, h128);
    std::size_t i = 0;
    if (Stream) {
        const std::size_t head = (32 - (reinterpret_cast<std::uintptr_t>(dst) & 31)) & 31;
        if (head)
            i = Head<O>(src, dst, length, head, m128, h128);
    }
    const __m256i m = _mm256_broadcastsi128_si256(m128);
    const __m256i h = _mm256_broadcastsi128_si256(h128);
    // A destination 16 bytes off a 32-byte boundary (a stretch starting in
    // the middle of a line) takes one 16-byte step first, so that no 32-byte
    // store splits a cache line.
    if (!Stream && (reinterpret_cast<std::uintptr_t>(dst) & 31) == 16 && length >= 48) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), Apply128<O>(v, m128, h128));
        i = 16;
    }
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
    if (i + 16 <= length) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), Apply128<O>(v, m128, h128));
        i += 16;
    }
    i = Tail8<O>(src, dst, i, length, m128, h128);
    if (i < length)
        TailBytes<O>(src + i, dst + i, length - i, m128, h128);
}

template <int Level, bool Stream>
void Copy(const std::uint8_t* src, std::uint8_t* dst, std::size_t length) {
    if (Level == 2)
        LineAvx2<kCopy, Stream>(src, dst, length, nullptr);
    else
        LineSse2<kCopy, Stream>(src, dst, length, nullptr);
}

} // namespace
#endif

namespace {
void CopyPlain(const std::uint8_t* src, std::uint8_t* dst, std::size_t length) {
    std::memcpy(dst, src, length);
}
} // namespace

const LineKernels& KernelsForLevel(VectorLevel level) {
    static const LineKernels scalar = {VectorLevel::Scalar, "scalar",  MaskLineScalar,
                                       LiftLineScalar,      CopyPlain, MaskLineScalar,
                                       LiftLineScalar,      CopyPlain};
#if LSX_HAVE_X86
    static const LineKernels sse2 = {VectorLevel::Sse2,      "sse2",         LineSse2<kMask, false>,
                                     LineSse2<kLift, false>, Copy<1, false>, LineSse2<kMask, true>,
                                     LineSse2<kLift, true>,  Copy<1, true>};
    static const LineKernels avx2 = {VectorLevel::Avx2,      "avx2",         LineAvx2<kMask, false>,
                                     LineAvx2<kLift, false>, Copy<2, false>, LineAvx2<kMask, true>,
                                     LineAvx2<kLift, true>,  Copy<2, true>};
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
