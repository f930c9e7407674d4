#include "host/luma_path.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LUMISECT_LUMA_X86 1
#endif

namespace lumisect::host {

namespace {

// Bands of about this many bytes of YUY2 stay in the first-level cache with
// their luma lines between packing, the effect and unpacking; bands four
// times as large, in the second level, measured slower.
constexpr std::size_t kBandBytes = 16 * 1024;
constexpr std::size_t kBandAlign = 64;

// Any step, one sample at a time: steps 3 and 4, lines too short for a
// vector block, and machines without vectors.
void PackSamples(const std::uint8_t* src, int step, std::int32_t width, std::uint8_t* out) {
    for (std::int32_t x = 0; x < width; ++x) {
        out[2 * x] = src[x * step];
        out[2 * x + 1] = 0x80;
    }
}

void UnpackSamples(const std::uint8_t* in, int step, std::int32_t width, std::uint8_t* dst) {
    for (std::int32_t x = 0; x < width; ++x)
        dst[x * step] = in[2 * x];
}

template <int Step>
void PackScalar(const std::uint8_t* src, std::int32_t width, std::uint8_t* out) {
    PackSamples(src, Step, width, out);
}

template <int Step>
void UnpackScalar(const std::uint8_t* in, std::int32_t width, std::uint8_t* dst) {
    UnpackSamples(in, Step, width, dst);
}

#if defined(LUMISECT_LUMA_X86) && defined(__SSE2__)

// Runs `block` at each whole block of N samples; a line that is not a whole
// number of blocks ends with one block that overlaps the one before.
template <std::int32_t N, class Block> void Blocks(std::int32_t width, Block block) {
    std::int32_t x = 0;
    for (; x + N <= width; x += N)
        block(x);
    if (x < width)
        block(width - N);
}

// Luma plane to YUY2: 16 samples a block, each beside a 0x80 chroma byte;
// the overlapping last block keeps every access inside the line.
void Pack1Sse2(const std::uint8_t* src, std::int32_t width, std::uint8_t* out) {
    if (width < 16)
        return PackSamples(src, 1, width, out);
    const __m128i chroma = _mm_set1_epi8(static_cast<char>(0x80));
    const auto block = [&](std::int32_t x) {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(y, chroma));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16),
                         _mm_unpackhi_epi8(y, chroma));
    };
    Blocks<16>(width, block);
}

void Unpack1Sse2(const std::uint8_t* in, std::int32_t width, std::uint8_t* dst) {
    if (width < 16)
        return UnpackSamples(in, 1, width, dst);
    const __m128i low = _mm_set1_epi16(0x00FF);
    const auto block = [&](std::int32_t x) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x),
                         _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    };
    Blocks<16>(width, block);
}

// Packed 4:2:2, `src` at the first luma byte: a block of 16 samples spans 32
// bytes, the last of them the chroma byte before the next sample, so whole
// blocks run while a sample follows. The last block is taken one byte early
// (from the chroma byte before its first sample) so that it ends on the
// line's last sample.
void Pack2Sse2(const std::uint8_t* src, std::int32_t width, std::uint8_t* out) {
    if (width < 17)
        return PackSamples(src, 2, width, out);
    const __m128i low = _mm_set1_epi16(0x00FF);
    const __m128i chroma = _mm_set1_epi16(static_cast<short>(0x8000));
    std::int32_t x = 0;
    for (; x + 16 < width; x += 16) {
        const auto* s = reinterpret_cast<const __m128i*>(src + 2 * x);
        auto* o = reinterpret_cast<__m128i*>(out + 2 * x);
        _mm_storeu_si128(o, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(s), low), chroma));
        _mm_storeu_si128(o + 1, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(s + 1), low), chroma));
    }
    x = width - 16;
    const auto* s = reinterpret_cast<const __m128i*>(src + 2 * x - 1);
    auto* o = reinterpret_cast<__m128i*>(out + 2 * x);
    _mm_storeu_si128(o, _mm_or_si128(_mm_srli_epi16(_mm_loadu_si128(s), 8), chroma));
    _mm_storeu_si128(o + 1, _mm_or_si128(_mm_srli_epi16(_mm_loadu_si128(s + 1), 8), chroma));
}

// The chroma bytes between the luma samples are read and stored again as
// they were: the blocks write within the line and change only its luma.
void Unpack2Sse2(const std::uint8_t* in, std::int32_t width, std::uint8_t* dst) {
    if (width < 17)
        return UnpackSamples(in, 2, width, dst);
    const __m128i low = _mm_set1_epi16(0x00FF);
    const auto merge = [](__m128i* d, __m128i luma, __m128i mask) {
        _mm_storeu_si128(
            d, _mm_or_si128(_mm_and_si128(luma, mask), _mm_andnot_si128(mask, _mm_loadu_si128(d))));
    };
    std::int32_t x = 0;
    for (; x + 16 < width; x += 16) {
        const auto* i = reinterpret_cast<const __m128i*>(in + 2 * x);
        auto* d = reinterpret_cast<__m128i*>(dst + 2 * x);
        merge(d, _mm_loadu_si128(i), low);
        merge(d + 1, _mm_loadu_si128(i + 1), low);
    }
    x = width - 16;
    const __m128i high = _mm_slli_epi16(low, 8);
    const auto* i = reinterpret_cast<const __m128i*>(in + 2 * x);
    auto* d = reinterpret_cast<__m128i*>(dst + 2 * x - 1);
    merge(d, _mm_slli_epi16(_mm_loadu_si128(i), 8), high);
    merge(d + 1, _mm_slli_epi16(_mm_loadu_si128(i + 1), 8), high);
}

// The same blocks twice as wide, where the processor has them.
#define LUMISECT_AVX2 __attribute__((target("avx2")))

LUMISECT_AVX2 inline void Pack1BlockAvx2(const std::uint8_t* src, std::uint8_t* out) {
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out),
        _mm256_or_si256(_mm256_cvtepu8_epi16(y), _mm256_set1_epi16(static_cast<short>(0x8000))));
}

LUMISECT_AVX2 inline void Unpack1BlockAvx2(const std::uint8_t* in, std::uint8_t* dst) {
    const __m256i low = _mm256_set1_epi16(0x00FF);
    const auto* i = reinterpret_cast<const __m256i*>(in);
    const __m256i packed = _mm256_packus_epi16(_mm256_and_si256(_mm256_loadu_si256(i), low),
                                               _mm256_and_si256(_mm256_loadu_si256(i + 1), low));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute4x64_epi64(packed, 0xD8));
}

// The luma bytes of 16 YUY2 words at `bytes` into the 32 bytes at `at`,
// whose other bytes are stored again as they were; `shifted`: `at` is one
// byte before the first luma sample.
LUMISECT_AVX2 inline void MergeAvx2(std::uint8_t* at, const std::uint8_t* bytes, bool shifted) {
    auto* d = reinterpret_cast<__m256i*>(at);
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    __m256i mask = _mm256_set1_epi16(0x00FF);
    if (shifted) {
        v = _mm256_slli_epi16(v, 8);
        mask = _mm256_slli_epi16(mask, 8);
    }
    _mm256_storeu_si256(d, _mm256_blendv_epi8(_mm256_loadu_si256(d), v, mask));
}

LUMISECT_AVX2 void Pack1Avx2(const std::uint8_t* src, std::int32_t width, std::uint8_t* out) {
    if (width < 16)
        return PackSamples(src, 1, width, out);
    std::int32_t x = 0;
    for (; x + 16 <= width; x += 16)
        Pack1BlockAvx2(src + x, out + 2 * x);
    if (x < width)
        Pack1BlockAvx2(src + width - 16, out + 2 * (width - 16));
}

LUMISECT_AVX2 void Unpack1Avx2(const std::uint8_t* in, std::int32_t width, std::uint8_t* dst) {
    if (width < 32)
        return Unpack1Sse2(in, width, dst);
    std::int32_t x = 0;
    for (; x + 32 <= width; x += 32)
        Unpack1BlockAvx2(in + 2 * x, dst + x);
    if (x < width)
        Unpack1BlockAvx2(in + 2 * (width - 32), dst + width - 32);
}

LUMISECT_AVX2 void Pack2Avx2(const std::uint8_t* src, std::int32_t width, std::uint8_t* out) {
    if (width < 17)
        return PackSamples(src, 2, width, out);
    const __m256i low = _mm256_set1_epi16(0x00FF);
    const __m256i chroma = _mm256_set1_epi16(static_cast<short>(0x8000));
    std::int32_t x = 0;
    for (; x + 16 < width; x += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * x),
                            _mm256_or_si256(_mm256_and_si256(v, low), chroma));
    }
    x = width - 16;
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * x - 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * x),
                        _mm256_or_si256(_mm256_srli_epi16(v, 8), chroma));
}

LUMISECT_AVX2 void Unpack2Avx2(const std::uint8_t* in, std::int32_t width, std::uint8_t* dst) {
    if (width < 17)
        return UnpackSamples(in, 2, width, dst);
    std::int32_t x = 0;
    for (; x + 16 < width; x += 16)
        MergeAvx2(dst + 2 * x, in + 2 * x, false);
    x = width - 16;
    MergeAvx2(dst + 2 * x - 1, in + 2 * x, true);
}

#endif

} // namespace

using LineFn = void (*)(const std::uint8_t*, std::int32_t, std::uint8_t*);

struct LumaPath::KernelSet {
    LumaKernels level;
    LineFn pack1, pack2, unpack1, unpack2;
};

namespace {

constexpr LumaPath::KernelSet kScalar{LumaKernels::Scalar, PackScalar<1>, PackScalar<2>,
                                      UnpackScalar<1>, UnpackScalar<2>};
#if defined(LUMISECT_LUMA_X86) && defined(__SSE2__)
constexpr LumaPath::KernelSet kSse2{LumaKernels::Sse2, Pack1Sse2, Pack2Sse2, Unpack1Sse2,
                                    Unpack2Sse2};
constexpr LumaPath::KernelSet kAvx2{LumaKernels::Avx2, Pack1Avx2, Pack2Avx2, Unpack1Avx2,
                                    Unpack2Avx2};
#endif

void PackLine(const LumaPath::KernelSet& k, const std::uint8_t* src, int step, std::int32_t width,
              std::uint8_t* out) {
    if (step == 1)
        k.pack1(src, width, out);
    else if (step == 2)
        k.pack2(src, width, out);
    else
        PackSamples(src, step, width, out);
}

void UnpackLine(const LumaPath::KernelSet& k, const std::uint8_t* in, int step, std::int32_t width,
                std::uint8_t* dst) {
    if (step == 1)
        k.unpack1(in, width, dst);
    else if (step == 2)
        k.unpack2(in, width, dst);
    else
        UnpackSamples(in, step, width, dst);
}

// An odd width's last YUY2 word: its second sample repeats the first.
void PadLine(std::int32_t width, std::uint8_t* out) {
    if (width & 1) {
        out[2 * width] = out[2 * width - 2];
        out[2 * width + 1] = 0x80;
    }
}

} // namespace

const LumaPath::KernelSet& LumaPath::Choose(LumaKernels wanted) {
#if defined(LUMISECT_LUMA_X86) && defined(__SSE2__)
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    if (wanted >= LumaKernels::Avx2 && hasAvx2)
        return kAvx2;
    if (wanted >= LumaKernels::Sse2)
        return kSse2;
#else
    (void)wanted;
#endif
    return kScalar;
}

LumaPath::LumaPath(EffectSession& session, LumaKernels kernels)
    : m_session(session), m_kernels(Choose(kernels)) {}

LumaKernels LumaPath::Kernels() const {
    return m_kernels.level;
}

void LumaPath::SetPicture(std::int32_t width, std::int32_t height, REFERENCE_TIME frameDuration) {
    const std::size_t words = static_cast<std::size_t>(width + (width & 1)) / 2;
    const std::size_t lineBytes = words * 4;
    const std::int32_t band = static_cast<std::int32_t>(
        std::clamp<std::size_t>(kBandBytes / std::max<std::size_t>(lineBytes, 1), 1,
                                static_cast<std::size_t>(std::max(height, 1))));
    m_width = m_height = 0;
    m_session.SetPicture(width, band, static_cast<std::int32_t>(lineBytes), frameDuration);
    m_width = width;
    m_height = height;
    m_band = band;
    m_lineBytes = lineBytes;
    // Lines start on a cache line, as the packing and the effect's kernels
    // write and read them in whole vectors.
    const std::size_t bytes = lineBytes * static_cast<std::size_t>(band);
    m_storage.assign(bytes + kBandAlign - 1, 0x80);
    const auto at = reinterpret_cast<std::uintptr_t>(m_storage.data());
    m_yuy2 = m_storage.data() + ((kBandAlign - at % kBandAlign) % kBandAlign);
    m_bandBytes = bytes;
}

HRESULT LumaPath::Process(const LumaLines& lines, REFERENCE_TIME start) noexcept {
    if (!lines.src || !lines.dst || lines.step < 1 || lines.step > 4)
        return E_INVALIDARG;
    if (m_width <= 0)
        return DMO_E_TYPE_NOT_SET;
    for (std::int32_t top = 0; top < m_height; top += m_band) {
        const std::int32_t count = std::min(m_band, m_height - top);
        for (std::int32_t y = 0; y < count; ++y) {
            std::uint8_t* out = m_yuy2 + y * m_lineBytes;
            PackLine(m_kernels, lines.src + (top + y) * lines.srcStride, lines.step, m_width, out);
            PadLine(m_width, out);
        }
        // The last band is processed whole; its lines past the picture hold
        // earlier bytes and are not written back.
        const HRESULT hr = m_session.ProcessInPlace(m_yuy2, static_cast<DWORD>(m_bandBytes), start);
        if (FAILED(hr))
            return hr;
        for (std::int32_t y = 0; y < count; ++y)
            UnpackLine(m_kernels, m_yuy2 + y * m_lineBytes, lines.step, m_width,
                       lines.dst + (top + y) * lines.dstStride);
    }
    return S_OK;
}

} // namespace lumisect::host
