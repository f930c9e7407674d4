/*
 * Holds the raw instructions, each wrapped as a function with the one signature a fault guard can
 * run. CPUID and XGETBV pass results back through their context pointer, while the single-feature
 * probes matter only by whether they fault. ProbeInstructionFn maps the enum to these functions.
 */
#include "cpu/instructions.h"

namespace lumisect {
namespace {

// Operands in the module's own data, so that loads and prefetches touch
// memory that is certainly mapped.
const unsigned char g_probeByte = 0;
// Two values to load, since FCMOVB needs both st and st(1) filled.
const float g_probeFloats[2] = {1.0f, 2.0f};

// Registers the compiler may use only when it targets the extension; where it
// does not, it never holds anything in them.
#if defined(__SSE__)
#define LSX_XMM0_CLOBBER "xmm0"
#else
#define LSX_XMM0_CLOBBER
#endif
#if defined(__MMX__)
#define LSX_MM1_CLOBBER "mm1"
#else
#define LSX_MM1_CLOBBER
#endif

void ProbePaddq(void*) {
    asm volatile("paddq %%xmm1, %%xmm0" ::: LSX_XMM0_CLOBBER);
}
void ProbeOrps(void*) {
    asm volatile("orps %%xmm1, %%xmm0" ::: LSX_XMM0_CLOBBER);
}
void ProbePrefetcht0(void*) {
    asm volatile("prefetcht0 %0" : : "m"(g_probeByte));
}
void ProbePswapd(void*) {
    // PSWAPD leaves the x87 registers marked as in use; EMMS frees them, so later floating-point
    // code does not fail on a full stack.
    asm volatile("pswapd %%mm0, %%mm1\n\temms" ::: LSX_MM1_CLOBBER);
}
void ProbePrefetch3DNow(void*) {
    asm volatile("prefetch %0" : : "m"(g_probeByte));
}
void ProbeEmms(void*) {
    asm volatile("emms");
}

void ProbeCmove(void*) {
    // The XORs set the zero flag, so the move is taken, and both registers hold known values.
    asm volatile("xorl %%eax, %%eax\n\t"
                 "xorl %%edx, %%edx\n\t"
                 "cmove %%edx, %%eax" ::
                     : "eax", "edx", "cc");
}

// Leaves the x87 stack as it found it.
void ProbeFcmovb(void*) {
    // Two loads push two entries and the two FSTPs pop them again.
    asm volatile("flds %0\n\t"
                 "flds %1\n\t"
                 "fcmovb %%st(1), %%st\n\t"
                 "fstp %%st(0)\n\t"
                 "fstp %%st(0)"
                 :
                 : "m"(g_probeFloats[0]), "m"(g_probeFloats[1]));
}

void ProbeRdtsc(void*) {
    asm volatile("rdtsc" ::: "eax", "edx");
}

} // namespace

bool IdFlagToggles() {
#if defined(__x86_64__)
    return true;
#else
    // Saves the flags in ECX, flips bit 21, reads the flags back and restores the saved ones. The
    // final XOR leaves just the bits that really changed; bit 21 stays 0 where the processor
    // refused the flip.
    DWORD changed = 0;
    asm volatile("pushfl\n\t"
                 "popl %%eax\n\t"
                 "movl %%eax, %%ecx\n\t"
                 "xorl $0x200000, %%eax\n\t"
                 "pushl %%eax\n\t"
                 "popfl\n\t"
                 "pushfl\n\t"
                 "popl %%eax\n\t"
                 "pushl %%ecx\n\t"
                 "popfl\n\t"
                 "xorl %%ecx, %%eax"
                 : "=a"(changed)
                 :
                 : "ecx", "cc");
    return (changed & 0x200000) != 0;
#endif
}

void ExecuteCpuid(void* context) {
    auto* call = static_cast<CpuidCall*>(context);
    DWORD a, b, c, d;
    // ECX is set to 0 because some leaves, such as 7, use it to choose a subleaf.
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(call->leaf), "c"(0));
    call->result = {a, b, c, d};
}

void ExecuteXgetbv(void* context) {
    DWORD low, high;
    // Given as bytes, the instruction needs no assembler support. EDX is overwritten too, so it is
    // listed as an output although its half is dropped.
    asm volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0)); // xgetbv
    *static_cast<DWORD*>(context) = low;
}

GuardedFn ProbeInstructionFn(ProbeInstruction which) {
    switch (which) {
    case ProbeInstruction::Paddq:
        return ProbePaddq;
    case ProbeInstruction::Orps:
        return ProbeOrps;
    case ProbeInstruction::Prefetcht0:
        return ProbePrefetcht0;
    case ProbeInstruction::Pswapd:
        return ProbePswapd;
    case ProbeInstruction::Prefetch3DNow:
        return ProbePrefetch3DNow;
    case ProbeInstruction::Emms:
        return ProbeEmms;
    case ProbeInstruction::Cmove:
        return ProbeCmove;
    case ProbeInstruction::Fcmovb:
        return ProbeFcmovb;
    case ProbeInstruction::Rdtsc:
        return ProbeRdtsc;
    }
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // about an enumerator without a case.
    return ProbeEmms;
}

} // namespace lumisect
