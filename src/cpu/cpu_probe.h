// Identifies the processor and works out which instruction sets the effect
// may use: the feature word.
#pragma once

#include "cpu/cpu_environment.h"
#include "platform/com.h"

namespace lumisect {

// vendorCode: one vendor bit, at most one class bit beside it.
constexpr DWORD VENDOR_INTEL = 0x1;
constexpr DWORD INTEL_FAM6_MODEL3TO6 = 0x2;
constexpr DWORD INTEL_FAM6_MODEL7UP = 0x8;
constexpr DWORD INTEL_FAM15 = 0x10;
constexpr DWORD VENDOR_TRANSMETA = 0x100;
constexpr DWORD VENDOR_CYRIX = 0x200;
constexpr DWORD VENDOR_CENTAUR = 0x400;
constexpr DWORD VENDOR_AMD = 0x10000;
constexpr DWORD AMD_FAM5_MODEL6OR7 = 0x20000;
constexpr DWORD AMD_FAM5_MODEL8 = 0x40000;
constexpr DWORD AMD_FAM5_MODEL9 = 0x80000;
constexpr DWORD AMD_FAM6_OTHER = 0x100000;
constexpr DWORD AMD_FAM6_MODEL3 = 0x200000;

// intelLine: exactly one for an Intel processor of family 6 or 15.
constexpr DWORD LINE_GENERAL = 0x1;
constexpr DWORD LINE_MOBILE = 0x2;
constexpr DWORD LINE_BANIAS = 0x4;

// features.
constexpr DWORD CPU_MMX = 0x1;
constexpr DWORD CPU_MMXEXT = 0x2;
constexpr DWORD CPU_SSE = 0x4;
constexpr DWORD CPU_SSE2 = 0x8;
constexpr DWORD CPU_HTT = 0x10;
constexpr DWORD CPU_HT_ENABLED = 0x20;
constexpr DWORD CPU_3DNOW = 0x100;
constexpr DWORD CPU_3DNOWEXT = 0x200;
constexpr DWORD CPU_TSC = 0x1000;
constexpr DWORD CPU_CMOV = 0x2000;
constexpr DWORD CPU_FCMOV = 0x4000;
constexpr DWORD CPU_AMD_FAM6 = 0x10000;

// The brand name an Intel processor without a brand string of its own is
// known by, from its signature and brand index (not 0).
const char* IntelBrandName(DWORD signature, DWORD brandIndex);

class CpuProbe {
public:
    // Probes the real processor and system.
    CpuProbe();
    // Probes `env`, which must outlive the probe.
    explicit CpuProbe(CpuEnvironment& env);
    CpuProbe(const CpuProbe&) = delete;
    CpuProbe& operator=(const CpuProbe&) = delete;

    // Fills every field but `features`.
    void Identify();
    // 0 when the two agree over `count` characters or up to a NUL they share
    // at the same place, -1 otherwise.
    static int VendorEquals(const char* first, const char* second, int count);

    // One "CPUCHECK" override field: mode 2 clears `bits`; mode 1 sets them
    // when `cpuidBit` is reported; modes 0 and 3 only when also vendorCode
    // has one of `vendorMask`. The CPUID bit is looked up in stdFeatures or
    // extFeatures.
    void ApplyStdOverride(DWORD mode, DWORD bits, DWORD vendorMask, DWORD cpuidBit);
    void ApplyExtOverride(DWORD mode, DWORD bits, DWORD vendorMask, DWORD cpuidBit);

    // Sets CPU_HT_ENABLED when a processor of the process runs a second
    // logical processor of a package.
    void DetectHyperThreading();
    // Drops SSE and 3DNow! where the system says it does not support them.
    void CheckOsSupport();
    // Executes one instruction per claimed feature and drops those that fault.
    void ProbeInstructions();

    DWORD features;
    DWORD vendorCode;
    DWORD intelLine;
    DWORD maxStdLeaf;
    DWORD signature;
    DWORD leaf1Ebx;
    DWORD stdFeatures;
    DWORD maxExtLeaf;
    DWORD extSignature;
    DWORD extFeatures;
    char vendorString[13];
    char brandString[49];

private:
    void Build();
    void ClassifyIntel();
    void ClassifyAmd();

    // Only while the probe is being built, or for the life of a given one.
    CpuEnvironment* m_env;
};

} // namespace lumisect
