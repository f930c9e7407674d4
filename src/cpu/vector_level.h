// Which vector instructions the processor and the operating system together
// let the picture kernels use. The one place, beside the probe's own reading,
// that asks the processor; it reads through the probe's environment so that
// tests can stand in a processor of their own.
#pragma once

#include "cpu/cpu_environment.h"

namespace lumisect {

enum class VectorLevel { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };
constexpr VectorLevel kVectorLevels[] = {VectorLevel::Scalar, VectorLevel::Sse2, VectorLevel::Avx2,
                                         VectorLevel::Avx512};

const char* VectorLevelName(VectorLevel level);

struct VectorSupport {
    VectorLevel level = VectorLevel::Scalar; // the widest the kernels may use
    bool sse = false;                        // the processor reports SSE
    bool amd3dnow = false;                   // the processor reports 3DNow!
};

// AVX2 needs the system to save the YMM state, AVX-512 (F and BW) also the
// opmask and ZMM state (XCR0, read only when the processor reports OSXSAVE).
VectorSupport ReadVectorSupport(CpuEnvironment& env);

// The level of this processor, read once per process and lowered, never
// raised, by the environment variable LUMISECT_VECTOR_LEVEL (scalar, sse2,
// avx2 or avx512), which lets a host or a timing run use a narrower level.
VectorLevel DetectedVectorLevel();

// `detected`, lowered to the level named by `setting` (nullptr, empty or an
// unknown name: unchanged).
VectorLevel LowerVectorLevel(VectorLevel detected, const char* setting);

} // namespace lumisect
