// The feature word: what each kind of processor gets, the "CPUCHECK"
// override fields, the hyper-threading walk, the operating-system check and
// the instruction probes.
#include "cpu/cpu_probe.h"
#include "cpu/fake_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace lumisect {
namespace {

using namespace lumisect::testing;

// Bits the word may ever hold.
constexpr DWORD kDefinedBits = CPU_MMX | CPU_MMXEXT | CPU_SSE | CPU_SSE2 | CPU_HTT |
                               CPU_HT_ENABLED | CPU_3DNOW | CPU_3DNOWEXT | CPU_TSC | CPU_CMOV |
                               CPU_FCMOV | CPU_AMD_FAM6;

constexpr DWORD kAllStd = STD_TSC | STD_CMOV | STD_MMX | STD_SSE | STD_SSE2 | STD_HTT;
constexpr DWORD kAllExt = EXT_CMOV | EXT_MMXEXT | EXT_3DNOWEXT | EXT_3DNOW;

FakeProcessor Make(const char* vendor, DWORD signature, DWORD stdEdx, DWORD extSignature = 0,
                   DWORD extEdx = 0, DWORD leaf1Ebx = 0) {
    FakeProcessor cpu;
    cpu.Vendor(vendor, 1).Leaf1(signature, leaf1Ebx, stdEdx);
    cpu.ExtLeaves(0x80000001u, extSignature, extEdx);
    return cpu;
}

// An AMD processor that reports every feature the word knows.
FakeProcessor Everything() {
    return Make("AuthenticAMD", Signature(6, 3), kAllStd, 7 << 8, kAllExt);
}

struct WordCase {
    const char* name;
    FakeProcessor cpu;
    DWORD features;
};

std::vector<WordCase> WordCases() {
    FakeProcessor noCpuid = Everything();
    noCpuid.hasCpuid = false;
    FakeProcessor amdNoExt;
    amdNoExt.Vendor("AuthenticAMD", 1).Leaf1(Signature(6, 3), 0, kAllStd);
    return {
        {"NoCpuid", noCpuid, 0},
        // Family 6 Intel: no HTT (automatic only for family 15), no 3DNow!.
        {"IntelFam6", Make("GenuineIntel", Signature(6, 8), kAllStd, 0, kAllExt),
         CPU_MMX | CPU_TSC | CPU_SSE2 | CPU_MMXEXT | CPU_SSE | CPU_CMOV | CPU_FCMOV},
        {"IntelFam6MmxOnly", Make("GenuineIntel", Signature(6, 3), STD_MMX | STD_TSC),
         CPU_MMX | CPU_TSC},
        // Family 15 with a logical count of 1: capable, but the walk finds no sibling.
        {"IntelFam15", Make("GenuineIntel", Signature(15, 2), kAllStd, 0, 0, Leaf1Ebx(9, 1)),
         CPU_MMX | CPU_TSC | CPU_SSE2 | CPU_MMXEXT | CPU_SSE | CPU_CMOV | CPU_FCMOV | CPU_HTT},
        {"IntelFam15ExtendedFamily",
         Make("GenuineIntel", Signature(15, 2, 0, 1), kAllStd, 0, 0, Leaf1Ebx(9, 1)),
         CPU_MMX | CPU_TSC | CPU_SSE2 | CPU_MMXEXT | CPU_SSE | CPU_CMOV | CPU_FCMOV},
        {"AmdFam6Model3", Everything(),
         CPU_MMX | CPU_TSC | CPU_SSE2 | CPU_MMXEXT | CPU_SSE | CPU_CMOV | CPU_FCMOV | CPU_3DNOW |
             CPU_3DNOWEXT | CPU_AMD_FAM6},
        {"AmdFam6OtherWithoutSse",
         Make("AuthenticAMD", Signature(6, 2), STD_MMX | STD_TSC | STD_CMOV, 7 << 8,
              EXT_MMXEXT | EXT_3DNOW | EXT_3DNOWEXT),
         CPU_MMX | CPU_TSC | CPU_CMOV | CPU_FCMOV | CPU_MMXEXT | CPU_3DNOW | CPU_3DNOWEXT |
             CPU_AMD_FAM6},
        {"AmdFam6Model5NoFam6Bit",
         Make("AuthenticAMD", Signature(6, 5), STD_MMX, 7 << 8, EXT_3DNOW), CPU_MMX | CPU_3DNOW},
        {"AmdK6", Make("AuthenticAMD", Signature(5, 8), STD_MMX | STD_TSC, 6 << 8, EXT_3DNOW),
         CPU_MMX | CPU_TSC | CPU_3DNOW},
        // Without leaf 0x80000001 nothing comes from the extended fields.
        {"AmdWithoutExtLeaves", amdNoExt,
         CPU_MMX | CPU_TSC | CPU_SSE2 | CPU_MMXEXT | CPU_SSE | CPU_CMOV | CPU_FCMOV},
        // Other vendors: no SSE2, and 3DNow! only for Cyrix and Centaur.
        {"Cyrix", Make("CyrixInstead", Signature(6, 2), kAllStd, 0, kAllExt),
         CPU_MMX | CPU_TSC | CPU_MMXEXT | CPU_SSE | CPU_CMOV | CPU_FCMOV | CPU_3DNOW},
        {"Centaur", Make("CentaurHauls", Signature(6, 7), kAllStd, 0, kAllExt),
         CPU_MMX | CPU_TSC | CPU_MMXEXT | CPU_SSE | CPU_CMOV | CPU_FCMOV | CPU_3DNOW},
        {"Transmeta", Make("GenuineTMx86", Signature(5, 4), kAllStd, 0, kAllExt),
         CPU_MMX | CPU_TSC | CPU_MMXEXT | CPU_SSE | CPU_CMOV | CPU_FCMOV},
        {"UnknownVendor", Make("SomeOtherCPU", Signature(6, 8), kAllStd, 0, kAllExt),
         CPU_MMX | CPU_TSC},
    };
}

TEST(FeatureWord, EachProcessorKindWithoutOverrides) {
    for (WordCase& c : WordCases()) {
        CpuProbe probe(c.cpu);
        EXPECT_EQ(probe.features, c.features) << c.name;
        EXPECT_EQ(probe.features & ~kDefinedBits, 0u) << c.name;
    }
}

struct OverrideCase {
    const char* name;
    DWORD cpuCheck;
    FakeProcessor cpu;
    DWORD features;
};

constexpr DWORD Field(int lowBit, DWORD mode) {
    return mode << lowBit;
}

std::vector<OverrideCase> OverrideCases() {
    const FakeProcessor unknown = Make("SomeOtherCPU", Signature(6, 8), kAllStd, 0, kAllExt);
    const FakeProcessor intel = Make("GenuineIntel", Signature(6, 8), kAllStd, 0, kAllExt);
    const FakeProcessor amd = Everything();
    constexpr DWORD kAmdAll = CPU_MMX | CPU_TSC | CPU_SSE2 | CPU_MMXEXT | CPU_SSE | CPU_CMOV |
                              CPU_FCMOV | CPU_3DNOW | CPU_3DNOWEXT | CPU_AMD_FAM6;
    constexpr DWORD kIntelAll =
        CPU_MMX | CPU_TSC | CPU_SSE2 | CPU_MMXEXT | CPU_SSE | CPU_CMOV | CPU_FCMOV;
    return {
        // Mode 1 sets whatever the vendor, but only what CPUID reports.
        {"Mode1EveryFieldUnknownVendor", 0x00555500, unknown,
         CPU_MMX | CPU_TSC | CPU_HTT | kIntelAll | CPU_3DNOW | CPU_3DNOWEXT},
        {"Mode1WithoutCpuidBit", Field(8, 1) | Field(20, 1),
         Make("SomeOtherCPU", Signature(6, 8), STD_MMX, 0, EXT_3DNOWEXT), CPU_MMX},
        {"Mode3IsAutomatic", 0x00FFFF00, intel, kIntelAll},
        {"Mode2ClearsEverythingButMmxAndTsc", 0x00AAAA00, amd, CPU_MMX | CPU_TSC | CPU_AMD_FAM6},
        {"Mode2Sse2", Field(20, 2), intel, kIntelAll & ~CPU_SSE2},
        {"Mode2SseClearsMmxExtToo", Field(18, 2), intel, kIntelAll & ~(CPU_SSE | CPU_MMXEXT)},
        // A later field in mode 2 clears what an earlier one set.
        {"ExtCmovClearsLeaf1Cmov", Field(14, 2), amd, kAmdAll & ~CPU_CMOV},
        {"ExtMmxExtClearsLeaf1MmxExt", Field(12, 2), amd, kAmdAll & ~CPU_MMXEXT},
        // ... and an earlier one in mode 2 is undone by a later automatic one.
        {"Leaf1CmovClearedExtCmovSets", Field(16, 2), amd, kAmdAll & ~CPU_FCMOV},
        {"Mode2ThreeDNowExt", Field(10, 2), amd, kAmdAll & ~CPU_3DNOWEXT},
        {"Mode2ThreeDNow", Field(8, 2), amd, kAmdAll & ~CPU_3DNOW},
        // Bits outside the fields are not read.
        {"UnreadBits", 0xBF0000FFu, intel, kIntelAll},
    };
}

TEST(FeatureWord, OverrideModes) {
    for (OverrideCase& c : OverrideCases()) {
        c.cpu.cpuCheck = c.cpuCheck;
        c.cpu.apicIds = {}; // no sibling: the walk never adds CPU_HT_ENABLED
        CpuProbe probe(c.cpu);
        EXPECT_EQ(probe.features, c.features) << c.name;
    }
}

TEST(FeatureWord, ApplyOverrideDirectly) {
    FakeProcessor cpu = Make("CyrixInstead", Signature(6, 2), STD_SSE2, 0, EXT_3DNOW);
    CpuProbe probe(cpu);
    probe.features = CPU_MMX;
    probe.ApplyStdOverride(0, CPU_SSE2, VENDOR_INTEL | VENDOR_AMD, STD_SSE2);
    EXPECT_EQ(probe.features, CPU_MMX);
    probe.ApplyStdOverride(1, CPU_SSE2, VENDOR_INTEL | VENDOR_AMD, STD_SSE2);
    EXPECT_EQ(probe.features, CPU_MMX | CPU_SSE2);
    probe.ApplyExtOverride(3, CPU_3DNOW, VENDOR_CYRIX, EXT_3DNOW);
    EXPECT_EQ(probe.features, CPU_MMX | CPU_SSE2 | CPU_3DNOW);
    // The std field does not look at the extended bits, nor the other way round.
    probe.ApplyStdOverride(1, CPU_3DNOWEXT, VENDOR_CYRIX, EXT_3DNOW);
    probe.ApplyExtOverride(1, CPU_HTT, VENDOR_CYRIX, STD_SSE2);
    EXPECT_EQ(probe.features, CPU_MMX | CPU_SSE2 | CPU_3DNOW);
    probe.ApplyExtOverride(2, CPU_SSE2 | CPU_3DNOW, 0, 0);
    EXPECT_EQ(probe.features, CPU_MMX);
}

// ---- the hyper-threading walk ----

// A family-15 Intel processor with `logical` logical processors per package.
FakeProcessor HyperThreaded(DWORD logical, AffinityMask processMask) {
    FakeProcessor cpu =
        Make("GenuineIntel", Signature(15, 2), STD_MMX | STD_HTT, 0, 0, Leaf1Ebx(9, logical));
    cpu.processMask = processMask;
    return cpu;
}

// The walk puts the thread on each processor of the process mask in turn,
// yields there, and stops at the first whose APIC ID has a bit of
// (logical count - 1) set; then it puts the whole mask back.
TEST(HyperThreadingWalk, Walks) {
    struct Case {
        const char* name;
        FakeProcessor cpu;
        bool sibling;                    // CPU_HT_ENABLED
        std::vector<AffinityMask> tried; // the masks set, in order
        std::vector<AffinityMask> restored;
    };
    const auto with = [](FakeProcessor cpu, std::map<AffinityMask, BYTE> apicIds,
                         std::set<AffinityMask> refused = {}) {
        cpu.apicIds = std::move(apicIds);
        cpu.refusedMasks = std::move(refused);
        return cpu;
    };
    FakeProcessor fam6 = Make("GenuineIntel", Signature(6, 8), STD_HTT, 0, 0, Leaf1Ebx(2, 2));
    fam6.cpuCheck = Field(22, 1); // mode 1 runs it outside family 15
    fam6.processMask = 0x3;
    [[maybe_unused]] constexpr AffinityMask kBit31 = 0x80000000u;
    const Case cases[] = {
        {"StopsAtTheFirstOddApicId",
         with(HyperThreaded(2, 0xF), {{0x1, 0}, {0x2, 2}, {0x4, 1}, {0x8, 3}}),
         true,
         {0x1, 0x2, 0x4},
         {0xF}},
        // A count of 0 or 1 makes a test mask of 0: no sibling, whatever the IDs.
        {"CountZero", with(HyperThreaded(0, 0x5), {{0x1, 1}, {0x4, 3}}), false, {0x1, 0x4}, {0x5}},
        {"CountOne", with(HyperThreaded(1, 0x5), {{0x1, 1}, {0x4, 3}}), false, {0x1, 0x4}, {0x5}},
        // Four logical processors: the mask is 3, so APIC ID 2 is a sibling.
        {"TestMaskIsCountMinusOne",
         with(HyperThreaded(4, 0x3), {{0x1, 0}, {0x2, 2}}),
         true,
         {0x1, 0x2},
         {0x3}},
        // Eight with APIC IDs that are multiples of 8: no sibling.
        {"WholePackagesOnly",
         with(HyperThreaded(8, 0x3), {{0x1, 8}, {0x2, 16}}),
         false,
         {0x1, 0x2},
         {0x3}},
        {"WalksThroughBit31AndEnds",
         with(HyperThreaded(2, 0x1 | kBit31), {{0x1, 0}, {kBit31, 4}}),
         false,
         {0x1, kBit31},
         {0x1 | kBit31}},
        {"RefusedProcessorIsSkipped",
         with(HyperThreaded(2, 0x7), {{0x1, 0}, {0x2, 1}, {0x4, 0}}, {0x2}),
         false,
         {0x1, 0x2, 0x4},
         {0x7}},
        {"RestoresEvenWithNothingToTry", HyperThreaded(2, 0), false, {}, {0}},
        {"Mode1RunsItOnFamily6", with(fam6, {{0x1, 0}, {0x2, 1}}), true, {0x1, 0x2}, {0x3}},
#if UINTPTR_MAX > 0xFFFFFFFFu
        // A 64-bit process may run on processors 32 to 63: the walk reaches
        // them, and the mask put back is the whole one, not its low half.
        {"ReachesProcessorsAbove31",
         with(HyperThreaded(2, 0x1 | AffinityMask{1} << 40 | AffinityMask{1} << 63),
              {{0x1, 0}, {AffinityMask{1} << 40, 2}, {AffinityMask{1} << 63, 4}}),
         false,
         {0x1, AffinityMask{1} << 40, AffinityMask{1} << 63},
         {0x1 | AffinityMask{1} << 40 | AffinityMask{1} << 63}},
        {"SiblingAbove31",
         with(HyperThreaded(2, AffinityMask{0x3} << 32),
              {{AffinityMask{1} << 32, 0}, {AffinityMask{1} << 33, 1}}),
         true,
         {AffinityMask{1} << 32, AffinityMask{1} << 33},
         {AffinityMask{0x3} << 32}},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessor cpu = c.cpu;
        CpuProbe probe(cpu);
        EXPECT_TRUE(probe.features & CPU_HTT);
        EXPECT_EQ((probe.features & CPU_HT_ENABLED) != 0, c.sibling);
        EXPECT_EQ(cpu.affinitySets, c.tried);
        EXPECT_EQ(cpu.restores, c.restored);
        // One yield on each processor the thread was put on, none on a refused one.
        int accepted = 0;
        for (AffinityMask mask : c.tried)
            accepted += cpu.refusedMasks.count(mask) ? 0 : 1;
        EXPECT_EQ(cpu.yields, accepted);
        EXPECT_EQ(cpu.confinedTo, 0u);
    }
}

TEST(HyperThreadingWalk, DoesNotRun) {
    struct Case {
        const char* name;
        FakeProcessor cpu;
    };
    FakeProcessor unreadable = HyperThreaded(2, 0x3);
    unreadable.affinityReadable = false;
    FakeProcessor cleared = HyperThreaded(2, 0x3);
    cleared.cpuCheck = Field(22, 2);
    FakeProcessor fam6 = Make("GenuineIntel", Signature(6, 8), STD_HTT, 0, 0, Leaf1Ebx(2, 2));
    fam6.processMask = 0x3;
    FakeProcessor noEbx = HyperThreaded(0, 0x3);
    noEbx.leaves[1].ebx = 0;
    noEbx.cpuCheck = Field(22, 1);
    Case cases[] = {{"AffinityUnreadable", unreadable},
                    {"HttClearedByOverride", cleared},
                    {"HttNotAutomaticForFamily6", fam6},
                    {"Leaf1EbxZero", noEbx}};
    for (Case& c : cases) {
        CpuProbe probe(c.cpu);
        EXPECT_FALSE(probe.features & CPU_HT_ENABLED) << c.name;
        EXPECT_TRUE(c.cpu.affinitySets.empty()) << c.name;
        EXPECT_TRUE(c.cpu.restores.empty()) << c.name;
    }
}

// Every walk sees the process mask as it was, never another walk's
// single-processor mask: overlapping walks would restore the wrong one.
TEST(HyperThreadingWalk, ConcurrentWalksDoNotOverlap) {
    struct SharedProcess : FakeProcessor {
        std::atomic<int>* walking;
        std::atomic<int>* overlaps;
        bool GetProcessAffinity(AffinityMask* mask) override {
            if (walking->fetch_add(1) != 0)
                overlaps->fetch_add(1);
            return FakeProcessor::GetProcessAffinity(mask);
        }
        void YieldTimeSlice() override {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        void RestoreProcessAffinity(AffinityMask mask) override {
            walking->fetch_sub(1);
            FakeProcessor::RestoreProcessAffinity(mask);
        }
    };
    std::atomic<int> walking{0}, overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                SharedProcess cpu;
                static_cast<FakeProcessor&>(cpu) = HyperThreaded(2, 0xF);
                cpu.walking = &walking;
                cpu.overlaps = &overlaps;
                CpuProbe probe(cpu);
                EXPECT_EQ(cpu.restores, std::vector<AffinityMask>{0xF});
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0);
}

// ---- the operating-system check ----

// An Intel processor with SSE and, against the rules, 3DNow! forced on.
FakeProcessor OsCheckProcessor(DWORD cpuCheck) {
    FakeProcessor cpu = Make("GenuineIntel", Signature(6, 8), kAllStd, 0, kAllExt);
    cpu.cpuCheck = cpuCheck | Field(8, 1) | Field(10, 1);
    return cpu;
}

TEST(OsSupport, Conditions) {
    constexpr DWORD kBit30 = 1u << 30;
    constexpr DWORD kBase = CPU_MMX | CPU_TSC | CPU_SSE2 | CPU_CMOV | CPU_FCMOV;
    constexpr DWORD kSse = CPU_MMXEXT | CPU_SSE;
    constexpr DWORD k3DNow = CPU_3DNOW | CPU_3DNOWEXT;
    struct Case {
        const char* name;
        DWORD cpuCheck;
        OsClass osClass;
        bool queryAvailable;
        std::set<DWORD> absent;
        DWORD features;
        std::vector<DWORD> questions;
    } cases[] = {
        {"Bit30Clear", 0, OsClass::XpOrLater, true, {6, 7}, kBase | kSse | k3DNow, {}},
        {"OtherOsClass", kBit30, OsClass::Windows2000, true, {6, 7}, kBase | kSse | k3DNow, {}},
        {"NoQuery", kBit30, OsClass::XpOrLater, false, {6, 7}, kBase | kSse | k3DNow, {}},
        {"AllPresent", kBit30, OsClass::XpOrLater, true, {}, kBase | kSse | k3DNow, {6, 7}},
        {"NoSse", kBit30, OsClass::XpOrLater, true, {6}, kBase | k3DNow, {6, 7}},
        {"No3DNow", kBit30, OsClass::XpOrLater, true, {7}, kBase | kSse, {6, 7}},
    };
    for (Case& c : cases) {
        FakeProcessor cpu = OsCheckProcessor(c.cpuCheck);
        cpu.osClass = c.osClass;
        cpu.featureQueryAvailable = c.queryAvailable;
        cpu.absentOsFeatures = c.absent;
        CpuProbe probe(cpu);
        EXPECT_EQ(probe.features, c.features) << c.name;
        EXPECT_EQ(cpu.osQuestions, c.questions) << c.name;
    }
}

TEST(OsSupport, MmxExtAloneIsNotAsked) {
    FakeProcessor cpu = Make("AuthenticAMD", Signature(6, 2), STD_MMX, 7 << 8, EXT_MMXEXT);
    cpu.cpuCheck = 1u << 30;
    cpu.absentOsFeatures = {6, 7};
    CpuProbe probe(cpu);
    EXPECT_TRUE(probe.features & CPU_MMXEXT);
    EXPECT_TRUE(cpu.osQuestions.empty());
    EXPECT_EQ(cpu.featureQueryOpens, 1);
}

// ---- the instruction probes ----

TEST(InstructionProbes, EachFaultClearsItsRow) {
    FakeProcessor reference = Everything();
    const DWORD all = CpuProbe(reference).features;
    struct Case {
        ProbeInstruction fault;
        DWORD cleared;
    } cases[] = {
        {ProbeInstruction::Paddq, CPU_SSE2},
        {ProbeInstruction::Orps, CPU_SSE},
        {ProbeInstruction::Prefetcht0, CPU_MMXEXT},
        {ProbeInstruction::Pswapd, CPU_3DNOWEXT},
        {ProbeInstruction::Prefetch3DNow, CPU_3DNOW | CPU_3DNOWEXT},
        {ProbeInstruction::Emms,
         CPU_MMX | CPU_MMXEXT | CPU_SSE | CPU_SSE2 | CPU_3DNOW | CPU_3DNOWEXT},
        {ProbeInstruction::Cmove, CPU_CMOV},
        {ProbeInstruction::Fcmovb, CPU_FCMOV},
        {ProbeInstruction::Rdtsc, CPU_TSC},
    };
    for (const Case& c : cases) {
        FakeProcessor cpu = Everything();
        cpu.faultingInstructions = {c.fault};
        CpuProbe probe(cpu);
        EXPECT_EQ(probe.features, all & ~c.cleared) << static_cast<int>(c.fault);
        // The probes after the faulting one still ran.
        EXPECT_EQ(cpu.executed.back(), ProbeInstruction::Rdtsc) << static_cast<int>(c.fault);
    }
}

TEST(InstructionProbes, RunOnlyForClaimedFeaturesInOrder) {
    using P = ProbeInstruction;
    FakeProcessor everything = Everything();
    CpuProbe full(everything);
    EXPECT_EQ(everything.executed,
              (std::vector<P>{P::Paddq, P::Orps, P::Prefetcht0, P::Pswapd, P::Prefetch3DNow,
                              P::Emms, P::Cmove, P::Fcmovb, P::Rdtsc}));

    // Several faults: each clears its own row.
    FakeProcessor faulty = Everything();
    faulty.faultingInstructions = {P::Orps, P::Prefetch3DNow, P::Rdtsc};
    CpuProbe partial(faulty);
    EXPECT_EQ(partial.features, full.features & ~(CPU_SSE | CPU_3DNOW | CPU_3DNOWEXT | CPU_TSC));

    FakeProcessor none;
    none.hasCpuid = false;
    CpuProbe bare(none);
    EXPECT_EQ(none.executed, std::vector<P>{P::Emms}); // EMMS always runs
    EXPECT_EQ(bare.features, 0u);

    FakeProcessor mmxOnly = Make("GenuineIntel", Signature(6, 3), STD_MMX);
    CpuProbe mmx(mmxOnly);
    EXPECT_EQ(mmxOnly.executed, std::vector<P>{P::Emms});
    EXPECT_EQ(mmx.features, CPU_MMX);
}

} // namespace
} // namespace lumisect
