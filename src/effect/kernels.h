// Posterize line kernels as plain functions over bytes.
//
// Two arithmetics, defined per byte i of a stretch with an 8-byte pattern p:
//   mask: dst[i] = src[i] AND p[i % 4]
//   lift: dst[i] = min(255, (src[i] AND p[i % 8]) + h[i % 8]), where h is NOT p
//         taken as four little-endian 16-bit words, each shifted right by one.
// Each arithmetic has a scalar reference and vector versions that must give the
// same bytes. Every version touches exactly `length` bytes of src and dst; src
// and dst may be the same buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumisect {

using LineFn = void (*)(const std::uint8_t* src, std::uint8_t* dst, std::size_t length,
                        const std::uint8_t* pattern);

using CopyFn = void (*)(const std::uint8_t* src, std::uint8_t* dst, std::size_t length);

enum class VectorLevel { Scalar = 0, Sse2 = 1, Avx2 = 2 };

struct LineKernels {
    VectorLevel level;
    const char* name;
    LineFn mask;
    LineFn lift;
    CopyFn copy;
    // The same work with non-temporal stores, for frames much larger than the
    // caches; call StreamingStoresDone() after a run of them.
    LineFn maskStream;
    LineFn liftStream;
    CopyFn copyStream;
};

// The lift pattern h for a mask pattern p.
void LiftPattern(const std::uint8_t p[8], std::uint8_t h[8]);

void MaskLineScalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t length,
                    const std::uint8_t* pattern);
void LiftLineScalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t length,
                    const std::uint8_t* pattern);

// The widest level this processor and operating system support.
VectorLevel DetectVectorLevel();

// The kernels of one level; a level the build cannot provide falls back to the
// next lower one (the result's `level` says which was given).
const LineKernels& KernelsForLevel(VectorLevel level);

// Orders the non-temporal stores of the streaming kernels before later stores.
void StreamingStoresDone();

// Frames of at least this many bytes are written with the streaming kernels.
std::size_t StreamingThreshold();

// Releases the MMX register state (EMMS) so that x87 code after the picture
// work is sound; a no-op off x86.
void ReleaseMmxState();

} // namespace lumisect
