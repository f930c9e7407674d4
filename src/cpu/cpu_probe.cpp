/*
 * Reads the processor's identity through CPUID, then builds the feature word in stages. Reported
 * bits are filtered by vendor and by the override fields of the CPUCHECK value, optionally checked
 * against the system, and last confirmed by executing one instruction per feature. The stages
 * share the public fields, each relying on what the earlier ones left there, so their order in
 * Build matters. Questions to the machine go through m_env, and the steps that need it do nothing
 * but return, or clear the identity, when it is null.
 */
#include "cpu/cpu_probe.h"

#include "cpu/cpuid_bits.h"

#include <cstring>
#include <mutex>

namespace lumisect {
namespace {

// Indexed by the brand index; 0 means "no brand index" and is never used.
constexpr const char* kBrandTable[23] = {
    "",
    "Intel(R) Celeron(R) Processor",
    "Intel(R) Pentium(R) III Processor",
    "Intel(R) Pentium(R) III Xeon Processor",
    "Intel(R) Pentium(R) III Processor",
    "Future Processor",
    "Mobile Intel(R) Pentium(R) III Processor-M",
    "Mobile Intel(R) Celeron(R) Processor",
    "Intel(R) Pentium(R) 4 Processor",
    "Intel(R) Pentium(R) 4 Processor",
    "Intel(R) Pentium(R) 4 Processor",
    "Intel(R) Xeon(tm) Processor",
    "Future Processor",
    "Future Processor",
    "Intel(R) Xeon(tm) Processor",
    "Intel(R) Xeon(tm) Processor",
    "Future Processor",
    "Future Processor",
    "Future Processor",
    "Future Processor",
    "Future Processor",
    "Future Processor",
    "Banias Mobile Processor",
};
constexpr DWORD kBrandTableSize = sizeof(kBrandTable) / sizeof(kBrandTable[0]);

constexpr DWORD kExtLeafBase = 0x80000000u;

// "CPUCHECK" bit 30: ask the system whether it supports SSE and 3DNow!.
constexpr DWORD CPUCHECK_OS_SUPPORT = 1u << 30;

// The walk confines the whole process; two walks at once would each take the
// other's single-processor mask for the process's own and restore that.
std::mutex g_walkLock;

// Takes the base family, bits 8 to 11, without the extended family in bits 20 to 27. Signature
// 0x6B1 gives family 6 here and model 0xB below.
DWORD Family(DWORD signature) {
    return (signature >> 8) & 0xF;
}
DWORD Model(DWORD signature) {
    return (signature >> 4) & 0xF;
}

// Registers as characters, lowest byte first.
void PutRegister(char* out, DWORD value) {
    // An EBX of 0x756E6547 becomes the characters G, e, n, u.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Each override is a two-bit field. With check 0x200000 and lowBit 20 the result is 2, which
// clears SSE2.
DWORD OverrideMode(DWORD check, int lowBit) {
    return (check >> lowBit) & 3;
}

void ApplyOverride(DWORD& features, DWORD vendorCode, DWORD reported, DWORD mode, DWORD bits,
                   DWORD vendorMask, DWORD cpuidBit) {
    // A forced clear comes before the look at the reported bit, so it works whatever the processor
    // claims.
    if (mode == 2) {
        features &= ~bits;
        return;
    }
    // An unreported bit leaves the features as they are; it does not clear what an earlier
    // override set.
    if ((reported & cpuidBit) == 0)
        return;
    if (mode == 1 || (vendorCode & vendorMask) != 0)
        features |= bits;
}

struct ProbeRow {
    DWORD runsWhen; // 0: always
    ProbeInstruction instruction;
    DWORD clears;
};

// A row runs when its feature is still claimed, and a fault drops everything in its last column.
// The EMMS row runs unconditionally because all the MMX, SSE and 3DNow! flags fall with it.
constexpr ProbeRow kProbeRows[kProbeInstructionCount] = {
    {CPU_SSE2, ProbeInstruction::Paddq, CPU_SSE2},
    {CPU_SSE, ProbeInstruction::Orps, CPU_SSE},
    {CPU_MMXEXT, ProbeInstruction::Prefetcht0, CPU_MMXEXT},
    {CPU_3DNOWEXT, ProbeInstruction::Pswapd, CPU_3DNOWEXT},
    {CPU_3DNOW, ProbeInstruction::Prefetch3DNow, CPU_3DNOW | CPU_3DNOWEXT},
    {0, ProbeInstruction::Emms,
     CPU_MMX | CPU_MMXEXT | CPU_SSE | CPU_SSE2 | CPU_3DNOW | CPU_3DNOWEXT},
    {CPU_CMOV, ProbeInstruction::Cmove, CPU_CMOV},
    {CPU_FCMOV, ProbeInstruction::Fcmovb, CPU_FCMOV},
    {CPU_TSC, ProbeInstruction::Rdtsc, CPU_TSC},
};

} // namespace

// The signature tests come before the table because they overrule it: 0xF24 with index 14 gives
// the mobile Pentium 4 name where the table says Xeon, and 0x6B1 gives Celeron for any index. An
// index of 23 or more lies past the table and gets the last fallback.
const char* IntelBrandName(DWORD signature, DWORD brandIndex) {
    const DWORD low = signature & 0xFFF;
    if (low >= 0xF20 && low <= 0xF2F && (brandIndex == 14 || brandIndex == 15))
        return "Mobile Intel(r) Pentium(r) 4 Processor-M";
    if (low == 0x6B1)
        return "Intel(R) Celeron(R) Processor";
    if (brandIndex < kBrandTableSize)
        return kBrandTable[brandIndex];
    return "Future Processor";
}

CpuProbe::CpuProbe() {
    SystemCpuEnvironment system;
    m_env = &system;
    Build();
    // The environment dies with this constructor. With the pointer cleared, a later call of a
    // public step finds null instead of a dead object.
    m_env = nullptr;
}

CpuProbe::CpuProbe(CpuEnvironment& env) : m_env(&env) {
    Build();
}

void CpuProbe::Build() {
    // The stages below only set or clear single bits, and Identify leaves this field alone, so it
    // has to start from zero.
    features = 0;
    const DWORD check = m_env->ReadCpuCheck();
    Identify();

    // MMX and the time-stamp counter need nobody's permission.
    if (stdFeatures & LEAF1_EDX_MMX)
        features |= CPU_MMX;
    if (stdFeatures & LEAF1_EDX_TSC)
        features |= CPU_TSC;

    // Must come before the detection, which returns at once unless CPU_HTT is set. In modes 0 and
    // 3 that takes a family 15 Intel processor with extended family 0.
    ApplyStdOverride(OverrideMode(check, 22), CPU_HTT, INTEL_FAM15, LEAF1_EDX_HTT);
    DetectHyperThreading();

    constexpr DWORD kIntelAmd = VENDOR_INTEL | VENDOR_AMD;
    constexpr DWORD kAllVendors =
        VENDOR_INTEL | VENDOR_AMD | VENDOR_TRANSMETA | VENDOR_CYRIX | VENDOR_CENTAUR;
    ApplyStdOverride(OverrideMode(check, 20), CPU_SSE2, kIntelAmd, LEAF1_EDX_SSE2);
    // One field governs both bits, since SSE brings the MMX extensions with it. The AMD field at
    // bit 12 is applied later and can set CPU_MMXEXT again after mode 2 cleared it here.
    ApplyStdOverride(OverrideMode(check, 18), CPU_MMXEXT | CPU_SSE, kAllVendors, LEAF1_EDX_SSE);
    ApplyStdOverride(OverrideMode(check, 16), CPU_CMOV | CPU_FCMOV, kAllVendors, LEAF1_EDX_CMOV);
    // Touches CPU_CMOV alone, so mode 2 here leaves CPU_FCMOV from the line above standing.
    ApplyExtOverride(OverrideMode(check, 14), CPU_CMOV, VENDOR_AMD, EXT1_EDX_CMOV);
    ApplyExtOverride(OverrideMode(check, 12), CPU_MMXEXT, VENDOR_AMD, EXT1_EDX_MMXEXT);
    ApplyExtOverride(OverrideMode(check, 10), CPU_3DNOWEXT, VENDOR_AMD, EXT1_EDX_3DNOWEXT);
    ApplyExtOverride(OverrideMode(check, 8), CPU_3DNOW, VENDOR_AMD | VENDOR_CYRIX | VENDOR_CENTAUR,
                     EXT1_EDX_3DNOW);

    if ((vendorCode & VENDOR_AMD) && (vendorCode & (AMD_FAM6_OTHER | AMD_FAM6_MODEL3)))
        features |= CPU_AMD_FAM6;
    if (check & CPUCHECK_OS_SUPPORT)
        CheckOsSupport();
    // Runs last so that it tests the claims left after the overrides and the system's answer.
    ProbeInstructions();
}

void CpuProbe::Identify() {
    vendorCode = intelLine = maxStdLeaf = signature = leaf1Ebx = stdFeatures = 0;
    maxExtLeaf = extSignature = extFeatures = 0;
    std::memset(vendorString, 0, sizeof(vendorString));
    std::memset(brandString, 0, sizeof(brandString));
    // The fields are already zero at this point, so without CPUID, or after the environment is
    // gone, the processor counts as unknown.
    if (!m_env || !m_env->HasCpuid())
        return;

    // A faulting CPUID ends the reading; what was read before it stands.
    [this] {
        CpuidResult r;
        if (!m_env->Cpuid(0, &r))
            return;
        maxStdLeaf = r.eax;
        // The vendor name is spread over EBX, EDX and ECX in that order. The buffer was zeroed, so
        // its 13th byte ends the string.
        PutRegister(vendorString, r.ebx);
        PutRegister(vendorString + 4, r.edx);
        PutRegister(vendorString + 8, r.ecx);
        if (maxStdLeaf >= 1) {
            if (!m_env->Cpuid(1, &r))
                return;
            signature = r.eax;
            leaf1Ebx = r.ebx;
            stdFeatures = r.edx;
        }
        if (!m_env->Cpuid(kExtLeafBase, &r))
            return;
        // The maximum is itself a number from 0x80000000 up. A processor without extended leaves
        // typically returns something lower, which fails both comparisons below.
        maxExtLeaf = r.eax;
        if (maxExtLeaf >= kExtLeafBase + 1) {
            if (!m_env->Cpuid(kExtLeafBase + 1, &r))
                return;
            extSignature = r.eax;
            extFeatures = r.edx;
        }
        // Leaves 0x80000002 to 0x80000004 give 16 characters each, 48 in all, and the zeroed 49th
        // byte ends them. A fault part way leaves the pieces already read.
        if (maxExtLeaf >= kExtLeafBase + 4) {
            for (DWORD part = 0; part < 3; ++part) {
                if (!m_env->Cpuid(kExtLeafBase + 2 + part, &r))
                    return;
                char* out = brandString + 16 * part;
                PutRegister(out, r.eax);
                PutRegister(out + 4, r.ebx);
                PutRegister(out + 8, r.ecx);
                PutRegister(out + 12, r.edx);
            }
        }
    }();

    if (VendorEquals(vendorString, "GenuineIntel", 12) == 0) {
        vendorCode = VENDOR_INTEL;
        ClassifyIntel();
    } else if (VendorEquals(vendorString, "AuthenticAMD", 12) == 0) {
        vendorCode = VENDOR_AMD;
        ClassifyAmd();
    } else if (VendorEquals(vendorString, "GenuineTMx86", 12) == 0) {
        vendorCode = VENDOR_TRANSMETA;
    } else if (VendorEquals(vendorString, "CentaurHauls", 12) == 0) {
        vendorCode = VENDOR_CENTAUR;
    } else if (VendorEquals(vendorString, "CyrixInstead", 12) == 0) {
        vendorCode = VENDOR_CYRIX;
    }
}

// 0 means equal, as in the string compares it stands beside; not a bool.
int CpuProbe::VendorEquals(const char* first, const char* second, int count) {
    for (int i = 0; i < count; ++i) {
        if (first[i] != second[i])
            return -1;
        if (first[i] == '\0')
            return 0;
    }
    return 0;
}

void CpuProbe::ClassifyIntel() {
    const DWORD brandIndex = leaf1Ebx & 0xFF;
    // A brand string of the processor's own is never replaced.
    if (brandIndex != 0 && brandString[0] == '\0') {
        const char* name = IntelBrandName(signature, brandIndex);
        // Copies at most 48 characters, so the zero from Identify stays in the last byte.
        std::strncpy(brandString, name, sizeof(brandString) - 1);
    }
    if (maxStdLeaf < 1)
        return;
    const DWORD family = Family(signature);
    const DWORD model = Model(signature);
    if (family == 15) {
        // A non-zero extended family, bits 20 to 27, withholds the class bit, but intelLine is
        // still set.
        if (((signature >> 20) & 0xFF) == 0)
            vendorCode |= INTEL_FAM15;
        intelLine = model == 2 ? LINE_MOBILE : LINE_GENERAL;
    } else if (family == 6) {
        if (model >= 7)
            vendorCode |= INTEL_FAM6_MODEL7UP;
        else if (model >= 3)
            vendorCode |= INTEL_FAM6_MODEL3TO6;
        // Within family 6 the brand index alone picks the line; the model picks only the class
        // bit.
        if (brandIndex == 22)
            intelLine = LINE_BANIAS;
        else if (brandIndex == 6 || brandIndex == 7)
            intelLine = LINE_MOBILE;
        else
            intelLine = LINE_GENERAL;
    }
}

void CpuProbe::ClassifyAmd() {
    if (maxExtLeaf < kExtLeafBase + 1)
        return;
    const DWORD family = Family(signature);
    const DWORD model = Model(signature);
    const DWORD extFamily = (extSignature >> 8) & 0xF;
    // Both signatures must agree on the generation: the extended leaf reports a family one higher
    // than leaf 1 does. The model is taken from leaf 1.
    if (family == 5 && extFamily == 6) {
        if (model == 6 || model == 7)
            vendorCode |= AMD_FAM5_MODEL6OR7;
        else if (model == 8)
            vendorCode |= AMD_FAM5_MODEL8;
        else if (model == 9)
            vendorCode |= AMD_FAM5_MODEL9;
    } else if (family == 6 && extFamily == 7) {
        if (model == 3)
            vendorCode |= AMD_FAM6_MODEL3;
        else if (model == 1 || model == 2 || model == 4 || model == 6 || model == 7)
            vendorCode |= AMD_FAM6_OTHER;
    }
}

void CpuProbe::ApplyStdOverride(DWORD mode, DWORD bits, DWORD vendorMask, DWORD cpuidBit) {
    ApplyOverride(features, vendorCode, stdFeatures, mode, bits, vendorMask, cpuidBit);
}

void CpuProbe::ApplyExtOverride(DWORD mode, DWORD bits, DWORD vendorMask, DWORD cpuidBit) {
    ApplyOverride(features, vendorCode, extFeatures, mode, bits, vendorMask, cpuidBit);
}

void CpuProbe::DetectHyperThreading() {
    if (!m_env || (features & CPU_HTT) == 0 || leaf1Ebx == 0)
        return;
    const DWORD count = (leaf1Ebx >> 16) & 0xFF;
    // Covers the APIC id bits that tell logical processors of one package apart. A count of 2
    // gives mask 1, so id 1 matches and id 0 does not; counts 0 and 1 give mask 0, which matches
    // nothing.
    const DWORD testMask = count ? (count - 1) & 0xFF : 0;

    std::lock_guard<std::mutex> serialised(g_walkLock);
    AffinityMask processMask = 0;
    if (!m_env->GetProcessAffinity(&processMask))
        return;
    // As wide as the system's masks: the walk ends after their top bit.
    for (AffinityMask bit = 1; bit != 0 && bit <= processMask; bit <<= 1) {
        if ((processMask & bit) == 0 || !m_env->SetProcessAffinity(bit))
            continue;
        // Gives the scheduler a chance to move this thread to the chosen processor before CPUID
        // runs.
        m_env->YieldTimeSlice();
        CpuidResult r;
        // Leaf 1 is read afresh on each processor, because the APIC id in EBX bits 24 to 31
        // belongs to the one executing; leaf1Ebx holds only the first reading.
        if (!m_env->Cpuid(1, &r))
            continue;
        const DWORD apicId = r.ebx >> 24;
        if (testMask & apicId) {
            features |= CPU_HT_ENABLED;
            break;
        }
    }
    // Reached after a match as well as after a full walk, so the process gets its own mask back
    // either way. The early return above comes before any change.
    m_env->RestoreProcessAffinity(processMask);
}

void CpuProbe::CheckOsSupport() {
    // The order of the tests matters: FeaturePresent may be asked only after the query has opened.
    // Without a query the features stand.
    if (!m_env || !ChecksOsProcessorSupport(m_env->GetOsClass()) || !m_env->OpenFeatureQuery())
        return;
    constexpr DWORD kSse = CPU_MMXEXT | CPU_SSE;
    // Asks only when both bits are set, so AMD's MMX extensions without SSE are not dropped here.
    if ((features & kSse) == kSse && !m_env->FeaturePresent(kProcessorFeatureSse))
        features &= ~kSse;
    if ((features & CPU_3DNOW) && !m_env->FeaturePresent(kProcessorFeature3DNow))
        features &= ~(CPU_3DNOW | CPU_3DNOWEXT);
}

void CpuProbe::ProbeInstructions() {
    if (!m_env)
        return;
    for (const ProbeRow& row : kProbeRows) {
        if (row.runsWhen != 0 && (features & row.runsWhen) == 0)
            continue;
        if (!m_env->Execute(row.instruction))
            features &= ~row.clears;
    }
}

} // namespace lumisect
