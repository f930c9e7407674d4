// Posterize line kernels as plain functions over bytes.
//
// Two arithmetics, defined per byte i of a stretch with an 8-byte pattern p:
//   mask: dst[i] = src[i] AND p[i % 4]
//   lift: dst[i] = min(255, (src[i] AND p[i % 8]) + h[i % 8]), where h is NOT p
//         taken as four little-endian 16-bit words, each shifted right by one.
// Each arithmetic has a scalar reference and versions for each vector level
// that must give the same bytes. Every line version touches exactly `length`
// bytes of src and dst; src and dst may be the same buffer.
#pragma once

#include "cpu/vector_level.h"

#include <cstddef>
#include <cstdint>

namespace lumisect {

using LineFn = void (*)(const std::uint8_t* src, std::uint8_t* dst, std::size_t length,
                        const std::uint8_t* pattern);

using CopyFn = void (*)(const std::uint8_t* src, std::uint8_t* dst, std::size_t length);

// The lines of a buffer as the kernels run them, in one call. Line i starts at
// src + i * srcStride and dst + i * dstStride; its first `start` bytes are
// copied as they are and the next `stretch` bytes posterized. With `through`
// above 0 (both buffers laid out alike: equal strides) every other byte below
// `through` is copied as well: the gaps between lines and the rest after the
// last one. When src is dst (in place) nothing is copied and only the
// stretches are written. Lines are done in order, each left part before its
// stretch, so lines that overlap (a stretch reaching past the next line's
// start) end as if each line had been written alone, one after the other.
struct LineRuns {
    const std::uint8_t* src;
    std::uint8_t* dst;
    std::size_t lines;
    std::size_t srcStride;
    std::size_t dstStride;
    std::size_t start;
    std::size_t stretch;
    std::size_t through;
};

using RunsFn = void (*)(const LineRuns& runs, const std::uint8_t* pattern);

struct LineKernels {
    VectorLevel level;
    const char* name;
    LineFn mask;
    LineFn lift;
    CopyFn copy;
    RunsFn maskRuns;
    RunsFn liftRuns;
    // The same work with non-temporal stores, for frames much larger than the
    // caches; call StreamingStoresDone() after a run of them.
    LineFn maskStream;
    LineFn liftStream;
    CopyFn copyStream;
    RunsFn maskRunsStream;
    RunsFn liftRunsStream;
};

// The lift pattern h for a mask pattern p.
void LiftPattern(const std::uint8_t p[8], std::uint8_t h[8]);

void MaskLineScalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t length,
                    const std::uint8_t* pattern);
void LiftLineScalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t length,
                    const std::uint8_t* pattern);

// The kernels of one level; a level the build cannot provide falls back to the
// next lower one (the result's `level` says which was given). Which level the
// machine supports is for DetectedVectorLevel to say.
const LineKernels& KernelsForLevel(VectorLevel level);

// Orders the non-temporal stores of the streaming kernels before later stores.
void StreamingStoresDone();

// Frames of at least this many bytes are written with the streaming kernels.
std::size_t StreamingThreshold();

// Releases the MMX register state (EMMS) so that x87 code after the picture
// work is sound; a no-op off x86.
void ReleaseMmxState();

} // namespace lumisect
