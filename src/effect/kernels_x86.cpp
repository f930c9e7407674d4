// The kernels of every vector level. One body (kernels_body.inc) is compiled
// once per level, each time inside a namespace of its own with that level's
// target in force, so the module runs on processors without the wider sets
// and an object picks its level once. Nothing in a level's region is shared
// with another level, so no function compiled for a wider set can be picked
// by the linker for a narrower one.
#include "effect/kernels.h"

#include <cstring>
#include <type_traits>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define LSX_HAVE_X86 1
#endif

// Entry points realign the stack on 32-bit x86, where a caller may leave it
// only 4-byte aligned; the bodies keep their vectors in registers.
#if defined(__i386__)
#define LSX_ENTRY __attribute__((force_align_arg_pointer))
#else
#define LSX_ENTRY
#endif
#define LSX_INLINE inline __attribute__((always_inline))

// Every function between the two is compiled for the named instruction sets.
#define LSX_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define LSX_TARGET_BEGIN(t)                                                                        \
    LSX_PRAGMA(clang attribute push(__attribute__((target(t))), apply_to = function))
#define LSX_TARGET_END LSX_PRAGMA(clang attribute pop)
#else
#define LSX_TARGET_BEGIN(t) LSX_PRAGMA(GCC push_options) LSX_PRAGMA(GCC target(t))
#define LSX_TARGET_END LSX_PRAGMA(GCC pop_options)
#endif

namespace lumisect {
namespace {

enum Op { kCopy, kMask, kLift };

struct Patterns {
    std::uint64_t m8; // ANDed, byte k with byte k of each 8
    std::uint64_t h8; // added with saturation
};

// The mask arithmetic repeats its first four pattern bytes; the lift adds
// NOT p taken as 16-bit words, each shifted right by one.
template <Op O> LSX_INLINE Patterns PatternsOf(const std::uint8_t* pattern) {
    Patterns p = {~std::uint64_t{0}, 0};
    if (O == kMask) {
        std::uint32_t w;
        std::memcpy(&w, pattern, 4);
        p.m8 = std::uint64_t{w} | std::uint64_t{w} << 32;
    } else if (O == kLift) {
        std::memcpy(&p.m8, pattern, 8);
        p.h8 = (~p.m8 >> 1) & 0x7FFF7FFF7FFF7FFFull;
    }
    return p;
}

// 32 bytes of 0x00, then 32 of 0xFF: loaded 32 - q bytes in, a selection of
// every byte from q on.
alignas(64) constexpr std::uint8_t kRamp[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The patterns as seen from `by` bytes further on.
LSX_INLINE std::uint64_t Turn(std::uint64_t pattern, std::size_t by) {
    const unsigned bits = 8 * static_cast<unsigned>(by & 7);
    return bits ? (pattern >> bits) | (pattern << (64 - bits)) : pattern;
}

template <Op O>
LSX_INLINE void Bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::uint64_t m8,
                      std::uint64_t h8) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned shift = 8 * static_cast<unsigned>(i & 7);
        unsigned v = src[i];
        if (O != kCopy)
            v &= static_cast<unsigned>(m8 >> shift) & 0xFF;
        if (O == kLift) {
            v += static_cast<unsigned>(h8 >> shift) & 0xFF;
            v = v > 255 ? 255 : v;
        }
        dst[i] = static_cast<std::uint8_t>(v);
    }
}

// Bytes [from, to) of a frame of same-layout runs (r.dst != r.src), one at a
// time: in a stretch they take the arithmetic, elsewhere the source byte.
// Stretches start on a multiple of 8 from the frame's start (stride and start
// are), so byte y meets pattern byte y % 8.
template <Op O>
LSX_INLINE void FrameBytes(const LineRuns& r, std::size_t from, std::size_t to, std::uint64_t m8,
                           std::uint64_t h8) {
    for (std::size_t y = from; y < to; ++y) {
        const std::size_t line = y / r.srcStride;
        const std::size_t at = y - line * r.srcStride;
        if (line < r.lines && at >= r.start && at - r.start < r.stretch)
            Bytes<O>(r.src + y, r.dst + y, 1, Turn(m8, y), Turn(h8, y));
        else
            r.dst[y] = r.src[y];
    }
}

namespace scalar {

constexpr VectorLevel kLevel = VectorLevel::Scalar;
constexpr const char* kLevelName = "scalar";

using Pat = Patterns;
LSX_INLINE Pat MakePat(std::uint64_t m8, std::uint64_t h8) {
    return {m8, h8};
}

template <Op O, bool>
LSX_INLINE void Span(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Pat& p) {
    if (O == kCopy) {
        if (src != dst)
            std::memmove(dst, src, n);
        return;
    }
    Bytes<O>(src, dst, n, p.m8, p.h8);
}

template <Op O, bool Stream>
LSX_INLINE void CopyThenSpan(const std::uint8_t* src, std::uint8_t* dst, std::size_t c,
                             std::size_t n, const Pat& copy, const Pat& p) {
    Span<kCopy, Stream>(src, dst, c, copy);
    Span<O, Stream>(src + c, dst + c, n - c, p);
}

template <Op> LSX_INLINE bool Frame(const LineRuns&, const Pat&) {
    return false;
}

#include "effect/kernels_body.inc"

} // namespace scalar

#if LSX_HAVE_X86

// One stretch over vectors of the level's width: the head up to an aligned
// destination (when the stretch is long enough to gain from it), then four
// vectors a step, then single vectors, then the rest: masked where the level
// has byte masks, else in ever narrower steps (each a multiple of 8 bytes,
// which keeps the patterns' phase) and bytes. `V` gives the level's
// operations, V::Half the next narrower ones. Defined inside each level's
// target region, so that all of it is compiled for that level alone.
#define LSX_VECTOR_SPAN                                                                            \
    /* The patterns as bytes (for the narrowest steps) and in registers. */                        \
    struct Pat {                                                                                   \
        std::uint64_t m8, h8;                                                                      \
        typename V::R m, h;                                                                        \
    };                                                                                             \
    LSX_INLINE Pat MakePat(std::uint64_t m8, std::uint64_t h8) {                                   \
        return {m8, h8, V::Set(m8), V::Set(h8)};                                                   \
    }                                                                                              \
    LSX_INLINE Pat TurnPat(const Pat& p, std::size_t by) {                                         \
        return (by & 7) ? MakePat(Turn(p.m8, by), Turn(p.h8, by)) : p;                             \
    }                                                                                              \
    template <class U, Op O>                                                                       \
    LSX_INLINE typename U::R ApplyOf(typename U::R v, typename U::R m, typename U::R h) {          \
        if (O != kCopy)                                                                            \
            v = U::And(v, m);                                                                      \
        if (O == kLift)                                                                            \
            v = U::AddSat(v, h);                                                                   \
        return v;                                                                                  \
    }                                                                                              \
    /* Fewer than V::kWidth bytes. */                                                              \
    template <Op O, class U = V>                                                                   \
    LSX_INLINE void Part(const std::uint8_t* s, std::uint8_t* d, std::size_t n, const Pat& p) {    \
        if constexpr (U::kMasked) {                                                                \
            U::PutFirst(d, n, ApplyOf<U, O>(U::GetFirst(s, n), p.m, p.h));                         \
        } else {                                                                                   \
            HalfPart<typename U::Half, O>(s, d, n, p.m8, p.h8);                                    \
        }                                                                                          \
    }                                                                                              \
    template <Op O, bool Stream>                                                                   \
    LSX_INLINE void Four(const std::uint8_t* s, std::uint8_t* d, typename V::R m,                  \
                         typename V::R h) {                                                        \
        constexpr std::size_t W = V::kWidth;                                                       \
        const typename V::R a = ApplyOf<V, O>(V::Get(s), m, h);                                    \
        const typename V::R b = ApplyOf<V, O>(V::Get(s + W), m, h);                                \
        const typename V::R c = ApplyOf<V, O>(V::Get(s + 2 * W), m, h);                            \
        const typename V::R e = ApplyOf<V, O>(V::Get(s + 3 * W), m, h);                            \
        if (Stream) {                                                                              \
            V::Stream(d, a);                                                                       \
            V::Stream(d + W, b);                                                                   \
            V::Stream(d + 2 * W, c);                                                               \
            V::Stream(d + 3 * W, e);                                                               \
        } else {                                                                                   \
            V::Put(d, a);                                                                          \
            V::Put(d + W, b);                                                                      \
            V::Put(d + 2 * W, c);                                                                  \
            V::Put(d + 3 * W, e);                                                                  \
        }                                                                                          \
    }                                                                                              \
    template <Op O, bool Stream>                                                                   \
    LSX_INLINE void Span(const std::uint8_t* src, std::uint8_t* dst, std::size_t n,                \
                         const Pat& start) {                                                       \
        constexpr std::size_t W = V::kWidth;                                                       \
        std::size_t i = 0;                                                                         \
        Pat p = start;                                                                             \
        const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(dst) & (W - 1);            \
        if (misaligned != 0 && n >= 2 * W) {                                                       \
            i = W - misaligned;                                                                    \
            Part<O>(src, dst, i, p);                                                               \
            p = TurnPat(p, i);                                                                     \
        }                                                                                          \
        const bool aligned = (reinterpret_cast<std::uintptr_t>(dst + i) & (W - 1)) == 0;           \
        if (Stream && aligned) {                                                                   \
            for (; i + 4 * W <= n; i += 4 * W)                                                     \
                Four<O, true>(src + i, dst + i, p.m, p.h);                                         \
        } else {                                                                                   \
            for (; i + 4 * W <= n; i += 4 * W)                                                     \
                Four<O, false>(src + i, dst + i, p.m, p.h);                                        \
        }                                                                                          \
        for (; i + W <= n; i += W)                                                                 \
            V::Put(dst + i, ApplyOf<V, O>(V::Get(src + i), p.m, p.h));                             \
        if (i < n)                                                                                 \
            Part<O>(src + i, dst + i, n - i, p);                                                   \
    }                                                                                              \
    /* Bytes [0, c) copied and [c, n) run, in one pass: the vector that holds */                   \
    /* byte c is blended, so that the stretch needs no head of its own. */                         \
    template <Op O, bool Stream>                                                                   \
    LSX_INLINE void CopyThenSpan(const std::uint8_t* src, std::uint8_t* dst, std::size_t c,        \
                                 std::size_t n, const Pat& copy, const Pat& p) {                   \
        constexpr std::size_t W = V::kWidth;                                                       \
        const std::size_t q = reinterpret_cast<std::uintptr_t>(dst + c) & (W - 1);                 \
        if (q == 0 || c < q || n - c < 2 * W) {                                                    \
            Span<kCopy, Stream>(src, dst, c, copy);                                                \
            Span<O, Stream>(src + c, dst + c, n - c, p);                                           \
            return;                                                                                \
        }                                                                                          \
        const std::size_t b = c - q;                                                               \
        Span<kCopy, Stream>(src, dst, b, copy);                                                    \
        const Pat t = TurnPat(p, W - q);                                                           \
        const typename V::R v = V::Get(src + b);                                                   \
        V::Put(dst + b, V::From(q, v, ApplyOf<V, O>(v, t.m, t.h)));                                \
        Span<O, Stream>(src + b + W, dst + b + W, n - b - W, t);                                   \
    }                                                                                              \
    /* A whole frame of copied parts and stretches laid out alike in both */                       \
    /* buffers, as one stream of vectors on the destination's alignment: */                        \
    /* each vector is copied, run, or blended where a stretch starts or */                         \
    /* ends, with no head or tail per line; only the bytes before the */                           \
    /* first and after the last whole vector go one at a time. Every part */                       \
    /* of either kind is at least a vector long, so a vector holds at most */                      \
    /* one change. False, having done nothing, for any other layout. */                            \
    template <Op O> LSX_INLINE bool Frame(const LineRuns& r, const Pat& op) {                      \
        constexpr std::size_t W = V::kWidth;                                                       \
        const std::size_t stride = r.srcStride;                                                    \
        if (r.src == r.dst || r.through == 0 || r.lines < 2 || r.dstStride != stride ||            \
            stride % 8 != 0 || r.start % 8 != 0 || r.stretch < W ||                                \
            stride < r.start + r.stretch || stride - r.stretch < W)                                \
            return false;                                                                          \
        const std::size_t x0 =                                                                     \
            (W - (reinterpret_cast<std::uintptr_t>(r.dst) & (W - 1))) & (W - 1);                   \
        if (r.through < x0 + 4 * W)                                                                \
            return false;                                                                          \
        const std::size_t xe = r.through - (r.through - x0) % W;                                   \
        FrameBytes<O>(r, 0, x0, op.m8, op.h8);                                                     \
        FrameBytes<O>(r, xe, r.through, op.m8, op.h8);                                             \
        const Pat p = TurnPat(op, x0);                                                             \
        const std::uint8_t* s = r.src;                                                             \
        std::uint8_t* d = r.dst;                                                                   \
        const std::size_t never = ~std::size_t{0};                                                 \
        std::size_t line = 0, a = r.start, b = r.start + r.stretch, x = x0;                        \
        for (;;) {                                                                                 \
            /* Copied bytes up to the next stretch, */                                             \
            std::size_t end = a < xe ? a : xe;                                                     \
            for (; x + 4 * W <= end; x += 4 * W)                                                   \
                Four<kCopy, false>(s + x, d + x, p.m, p.h);                                        \
            for (; x + W <= end; x += W)                                                           \
                V::Put(d + x, V::Get(s + x));                                                      \
            if (x == xe)                                                                           \
                break;                                                                             \
            if (x < a) {                                                                           \
                const typename V::R v = V::Get(s + x);                                             \
                V::Put(d + x, V::From(a - x, v, ApplyOf<V, O>(v, p.m, p.h)));                      \
                x += W;                                                                            \
            }                                                                                      \
            /* the stretch, */                                                                     \
            end = b < xe ? b : xe;                                                                 \
            for (; x + 4 * W <= end; x += 4 * W)                                                   \
                Four<O, false>(s + x, d + x, p.m, p.h);                                            \
            for (; x + W <= end; x += W)                                                           \
                V::Put(d + x, ApplyOf<V, O>(V::Get(s + x), p.m, p.h));                             \
            if (x == xe)                                                                           \
                break;                                                                             \
            if (x < b) {                                                                           \
                const typename V::R v = V::Get(s + x);                                             \
                V::Put(d + x, V::From(b - x, ApplyOf<V, O>(v, p.m, p.h), v));                      \
                x += W;                                                                            \
            }                                                                                      \
            /* and the next line's. */                                                             \
            if (++line < r.lines) {                                                                \
                a += stride;                                                                       \
                b += stride;                                                                       \
            } else {                                                                               \
                a = b = never;                                                                     \
            }                                                                                      \
        }                                                                                          \
        return true;                                                                               \
    }

// Fewer than twice U's width bytes, in steps of U (whose width is a multiple
// of 8, which keeps the patterns' phase) and narrower ones, then bytes.
#define LSX_HALF_PART                                                                              \
    template <class U, Op O>                                                                       \
    LSX_INLINE void HalfPart(const std::uint8_t* s, std::uint8_t* d, std::size_t n,                \
                             std::uint64_t m8, std::uint64_t h8) {                                 \
        if constexpr (std::is_void_v<U>) {                                                         \
            Bytes<O>(s, d, n, m8, h8);                                                             \
        } else {                                                                                   \
            std::size_t i = 0;                                                                     \
            if (n >= U::kWidth) {                                                                  \
                typename U::R v = U::Get(s);                                                       \
                if (O != kCopy)                                                                    \
                    v = U::And(v, U::Set(m8));                                                     \
                if (O == kLift)                                                                    \
                    v = U::AddSat(v, U::Set(h8));                                                  \
                U::Put(d, v);                                                                      \
                i = U::kWidth;                                                                     \
            }                                                                                      \
            HalfPart<typename U::Half, O>(s + i, d + i, n - i, m8, h8);                            \
        }                                                                                          \
    }

LSX_TARGET_BEGIN("sse2")
namespace sse2 {

constexpr VectorLevel kLevel = VectorLevel::Sse2;
constexpr const char* kLevelName = "sse2";

struct V {
    using R = __m128i;
    using Half = struct Q;
    static constexpr std::size_t kWidth = 16;
    static constexpr bool kMasked = false;
    static LSX_INLINE R Set(std::uint64_t p) { return _mm_set1_epi64x(static_cast<long long>(p)); }
    static LSX_INLINE R Get(const std::uint8_t* at) {
        return _mm_loadu_si128(reinterpret_cast<const R*>(at));
    }
    static LSX_INLINE void Put(std::uint8_t* at, R v) {
        _mm_storeu_si128(reinterpret_cast<R*>(at), v);
    }
    static LSX_INLINE void Stream(std::uint8_t* at, R v) {
        _mm_stream_si128(reinterpret_cast<R*>(at), v);
    }
    static LSX_INLINE R And(R a, R b) { return _mm_and_si128(a, b); }
    static LSX_INLINE R AddSat(R a, R b) { return _mm_adds_epu8(a, b); }
    // Bytes 0 to q - 1 of a, the others of b (0 < q < 16).
    static LSX_INLINE R From(std::size_t q, R a, R b) {
        const R take = _mm_loadu_si128(reinterpret_cast<const R*>(kRamp + 32 - q));
        return _mm_or_si128(_mm_and_si128(take, b), _mm_andnot_si128(take, a));
    }
};

// The low eight bytes of a 16-byte register.
struct Q : V {
    using Half = void;
    static constexpr std::size_t kWidth = 8;
    static LSX_INLINE R Get(const std::uint8_t* at) {
        return _mm_loadl_epi64(reinterpret_cast<const R*>(at));
    }
    static LSX_INLINE void Put(std::uint8_t* at, R v) {
        _mm_storel_epi64(reinterpret_cast<R*>(at), v);
    }
};

LSX_HALF_PART
LSX_VECTOR_SPAN

#include "effect/kernels_body.inc"

} // namespace sse2
LSX_TARGET_END

LSX_TARGET_BEGIN("avx2")
namespace avx2 {

constexpr VectorLevel kLevel = VectorLevel::Avx2;
constexpr const char* kLevelName = "avx2";

struct V {
    using R = __m256i;
    using Half = sse2::V;
    static constexpr std::size_t kWidth = 32;
    static constexpr bool kMasked = false;
    static LSX_INLINE R Set(std::uint64_t p) {
        return _mm256_set1_epi64x(static_cast<long long>(p));
    }
    static LSX_INLINE R Get(const std::uint8_t* at) {
        return _mm256_loadu_si256(reinterpret_cast<const R*>(at));
    }
    static LSX_INLINE void Put(std::uint8_t* at, R v) {
        _mm256_storeu_si256(reinterpret_cast<R*>(at), v);
    }
    static LSX_INLINE void Stream(std::uint8_t* at, R v) {
        _mm256_stream_si256(reinterpret_cast<R*>(at), v);
    }
    static LSX_INLINE R And(R a, R b) { return _mm256_and_si256(a, b); }
    static LSX_INLINE R AddSat(R a, R b) { return _mm256_adds_epu8(a, b); }
    // Bytes 0 to q - 1 of a, the others of b (0 < q < 32).
    static LSX_INLINE R From(std::size_t q, R a, R b) {
        const R take = _mm256_loadu_si256(reinterpret_cast<const R*>(kRamp + 32 - q));
        return _mm256_or_si256(_mm256_and_si256(take, b), _mm256_andnot_si256(take, a));
    }
};

LSX_HALF_PART
LSX_VECTOR_SPAN

#include "effect/kernels_body.inc"

} // namespace avx2
LSX_TARGET_END

LSX_TARGET_BEGIN("avx512f,avx512bw")
namespace avx512 {

constexpr VectorLevel kLevel = VectorLevel::Avx512;
constexpr const char* kLevelName = "avx512";

struct V {
    using R = __m512i;
    using Half = void;
    static constexpr std::size_t kWidth = 64;
    static constexpr bool kMasked = true;
    static LSX_INLINE R Set(std::uint64_t p) {
        return _mm512_set1_epi64(static_cast<long long>(p));
    }
    static LSX_INLINE R Get(const std::uint8_t* at) { return _mm512_loadu_si512(at); }
    static LSX_INLINE void Put(std::uint8_t* at, R v) { _mm512_storeu_si512(at, v); }
    static LSX_INLINE void Stream(std::uint8_t* at, R v) {
        _mm512_stream_si512(reinterpret_cast<R*>(at), v);
    }
    static LSX_INLINE R And(R a, R b) { return _mm512_and_si512(a, b); }
    static LSX_INLINE R AddSat(R a, R b) { return _mm512_adds_epu8(a, b); }
    // Bytes 0 to q - 1 of a, the others of b (0 < q < 64).
    static LSX_INLINE R From(std::size_t q, R a, R b) {
        return _mm512_mask_mov_epi8(a, _cvtu64_mask64(~0ull << q), b);
    }
    // The first n bytes (fewer than 64); the others are neither read nor
    // written, so nothing past a stretch is touched and no fault is raised.
    static LSX_INLINE __mmask64 First(std::size_t n) {
        return _cvtu64_mask64(n >= 64 ? ~0ull : (1ull << n) - 1);
    }
    static LSX_INLINE R GetFirst(const std::uint8_t* at, std::size_t n) {
        return _mm512_maskz_loadu_epi8(First(n), at);
    }
    static LSX_INLINE void PutFirst(std::uint8_t* at, std::size_t n, R v) {
        _mm512_mask_storeu_epi8(at, First(n), v);
    }
};

LSX_HALF_PART
LSX_VECTOR_SPAN

#include "effect/kernels_body.inc"

} // namespace avx512
LSX_TARGET_END

#endif // LSX_HAVE_X86

} // namespace

const LineKernels& KernelsForLevel(VectorLevel level) {
#if LSX_HAVE_X86
    switch (level) {
    case VectorLevel::Avx512:
        return avx512::kKernels;
    case VectorLevel::Avx2:
        return avx2::kKernels;
    case VectorLevel::Sse2:
        return sse2::kKernels;
    case VectorLevel::Scalar:
        break;
    }
#else
    (void)level;
#endif
    return scalar::kKernels;
}

} // namespace lumisect
