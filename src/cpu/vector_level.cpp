/*
 * Builds the usable vector level step by step from Scalar, returning what is established so far as
 * soon as a check fails. DetectedVectorLevel passes that result through LowerVectorLevel and keeps
 * it in a function static, so changing the variable after the first call has no effect.
 */
#include "cpu/vector_level.h"

#include "cpu/cpuid_bits.h"
#include "platform/environment.h"

#include <cstring>

namespace lumisect {

const char* VectorLevelName(VectorLevel level) {
    switch (level) {
    case VectorLevel::Scalar:
        break;
    case VectorLevel::Sse2:
        return "sse2";
    case VectorLevel::Avx2:
        return "avx2";
    case VectorLevel::Avx512:
        return "avx512";
    }
    return "scalar";
}

VectorSupport ReadVectorSupport(CpuEnvironment& env) {
    VectorSupport support;
    CpuidResult leaf0{}, leaf1{}, leaf7{}, ext0{}, ext1{};
    if (!env.HasCpuid() || !env.Cpuid(0, &leaf0))
        return support;
    // If the highest leaf is 0, leaf1 stays zeroed and the tests below read as absent.
    if (leaf0.eax >= 1 && !env.Cpuid(1, &leaf1))
        return support;
    // Done before the SSE2 return, so a processor without SSE2 can still report this; a failure
    // here doesn't end detection.
    if (env.Cpuid(0x80000000u, &ext0) && ext0.eax >= 0x80000001u && env.Cpuid(0x80000001u, &ext1))
        support.amd3dnow = (ext1.edx & EXT1_EDX_3DNOW) != 0;
    support.sse = (leaf1.edx & LEAF1_EDX_SSE) != 0;
    if (!(leaf1.edx & LEAF1_EDX_SSE2))
        return support;
    support.level = VectorLevel::Sse2;

    DWORD xcr0 = 0;
    constexpr DWORD kAvxState = XCR0_SSE | XCR0_AVX;
    constexpr DWORD kAvx512State = kAvxState | XCR0_OPMASK | XCR0_ZMM_HI256 | XCR0_HI16_ZMM;
    const DWORD osxsaveAvx = LEAF1_ECX_OSXSAVE | LEAF1_ECX_AVX;
    // The order matters: reading XCR0 without OSXSAVE faults, so the bit test must short-circuit
    // first.
    if ((leaf1.ecx & osxsaveAvx) != osxsaveAvx || leaf0.eax < 7 || !env.ReadXcr0(&xcr0) ||
        (xcr0 & kAvxState) != kAvxState || !env.Cpuid(7, &leaf7))
        return support;
    if (leaf7.ebx & LEAF7_EBX_AVX2)
        support.level = VectorLevel::Avx2;
    constexpr DWORD kAvx512 = LEAF7_EBX_AVX512F | LEAF7_EBX_AVX512BW;
    if (support.level == VectorLevel::Avx2 && (leaf7.ebx & kAvx512) == kAvx512 &&
        (xcr0 & kAvx512State) == kAvx512State)
        support.level = VectorLevel::Avx512;
    return support;
}

VectorLevel LowerVectorLevel(VectorLevel detected, const char* setting) {
    if (!setting)
        return detected;
    // The match is case-sensitive; "avx512" on an Avx2 machine stays Avx2.
    for (VectorLevel level : kVectorLevels)
        if (std::strcmp(setting, VectorLevelName(level)) == 0)
            return level < detected ? level : detected;
    return detected;
}

VectorLevel DetectedVectorLevel() {
    static const VectorLevel level = [] {
        SystemCpuEnvironment system;
        char setting[16] = {};
        // A value that doesn't fit returns the required size, at least 16 here, and is then
        // ignored.
        const DWORD n = GetEnvironmentVariableA("LUMISECT_VECTOR_LEVEL", setting, sizeof setting);
        return LowerVectorLevel(ReadVectorSupport(system).level,
                                n > 0 && n < sizeof setting ? setting : nullptr);
    }();
    return level;
}

} // namespace lumisect
