// The processor instructions the probe executes, each as a function that can
// run under a FaultGuard.
#pragma once

#include "platform/com.h"
#include "platform/guard.h"

namespace lumisect {

struct CpuidResult {
    DWORD eax;
    DWORD ebx;
    DWORD ecx;
    DWORD edx;
};

// Whether the EFLAGS ID flag (bit 21) can be flipped, that is whether the
// processor has CPUID. Always true on x86-64.
bool IdFlagToggles();

// One CPUID, ECX = 0. As a GuardedFn its context is a CpuidCall.
struct CpuidCall {
    DWORD leaf;
    CpuidResult result;
};
void ExecuteCpuid(void* call);

// XGETBV with ECX = 0. As a GuardedFn its context is a DWORD that receives
// XCR0's low word.
void ExecuteXgetbv(void* low);

// One instruction per feature that the probe confirms, in the order the
// probe runs them.
enum class ProbeInstruction {
    Paddq,         // SSE2: PADDQ xmm, xmm
    Orps,          // SSE: ORPS xmm, xmm
    Prefetcht0,    // MMX extensions: PREFETCHT0 m8
    Pswapd,        // 3DNow! extensions: PSWAPD mm, mm; EMMS
    Prefetch3DNow, // 3DNow!: PREFETCH m8
    Emms,          // MMX: EMMS
    Cmove,         // CMOVE r32, r32
    Fcmovb,        // FCMOVB st, st(1)
    Rdtsc,         // RDTSC
};
constexpr int kProbeInstructionCount = 9;

// The function that executes `which`; it ignores its context.
GuardedFn ProbeInstructionFn(ProbeInstruction which);

} // namespace lumisect
