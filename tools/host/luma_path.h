// The luma of any 8-bit Y'CbCr picture through the effect, which takes
// packed YUY2 only: a few lines at a time, each luma sample is packed into a
// YUY2 word beside a neutral chroma byte, posterized in place, and unpacked
// again. Chroma and alpha never pass through; the host keeps them.
//
// Use: LumaPath path(session); path.SetPicture(w, h, frameDuration); then
// per frame path.Process(lines, start). An odd width is split where the
// effect splits that picture's own width (its last YUY2 word is padded by
// repeating the last sample, which is not written back).
#pragma once

#include "host/effect_session.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumisect::host {

// Luma lines: `width` samples each (as set by SetPicture), `step` bytes
// apart within a line (1 for a luma plane, 2 for packed 4:2:2, 4 for
// packed 4:4:4 with alpha), lines `stride` bytes apart. `src` and `dst` may
// be the same (in place); otherwise they must not overlap. Nothing is read
// or written outside a line's first to last sample; with step 2 the bytes
// between a line's samples are read and stored again unchanged, so no other
// thread may write them meanwhile.
struct LumaLines {
    const std::uint8_t* src;
    std::ptrdiff_t srcStride;
    std::uint8_t* dst;
    std::ptrdiff_t dstStride;
    int step;
};

// The widest packing code a path may use. A level the processor lacks falls
// back to the widest one below that it has; Fastest is the widest it has.
enum class LumaKernels { Scalar, Sse2, Avx2, Fastest };

class LumaPath {
public:
    explicit LumaPath(EffectSession& session, LumaKernels kernels = LumaKernels::Fastest);

    // Sets the effect's picture for width x height luma. May be called again
    // for a new size. Throws ToolError.
    void SetPicture(std::int32_t width, std::int32_t height, REFERENCE_TIME frameDuration);

    // Posterizes the luma lines of one picture. Returns the effect's result
    // (S_OK; E_INVALIDARG for a step outside 1..4 or a null pointer;
    // DMO_E_TYPE_NOT_SET before SetPicture); on a failure the destination
    // holds some lines done and the others as they were.
    HRESULT Process(const LumaLines& lines, REFERENCE_TIME start) noexcept;

    std::int32_t Width() const { return m_width; }
    std::int32_t Height() const { return m_height; }
    // The level in use (never Fastest).
    LumaKernels Kernels() const;

    struct KernelSet;

private:
    static const KernelSet& Choose(LumaKernels wanted);

    EffectSession& m_session;
    const KernelSet& m_kernels;
    std::int32_t m_width = 0, m_height = 0;
    std::int32_t m_band = 0;     // lines per pass through the effect
    std::size_t m_lineBytes = 0; // one YUY2 line of the band
    std::vector<std::uint8_t> m_storage;
    std::uint8_t* m_yuy2 = nullptr; // the band's first line, in m_storage
    std::size_t m_bandBytes = 0;
};

} // namespace lumisect::host
