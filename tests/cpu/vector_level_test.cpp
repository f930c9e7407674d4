// The vector level from what the processor and the system report, on a
// processor described by tables, and on the real one.
#include "cpu/fake_processor.h"
#include "cpu/vector_level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace lumisect {
namespace {

using testing::FakeProcessor;

// Published bit numbers, written out here so that a wrong name in production
// still fails.
constexpr DWORD kSse = 1u << 25, kSse2 = 1u << 26;    // leaf 1 EDX
constexpr DWORD kOsxsave = 1u << 27, kAvx = 1u << 28; // leaf 1 ECX
constexpr DWORD kAvx2 = 1u << 5, kAvx512F = 1u << 16; // leaf 7 EBX
constexpr DWORD kAvx512Bw = 1u << 30;                 // leaf 7 EBX
constexpr DWORD k3DNow = 1u << 31;                    // leaf 0x80000001 EDX
// Bits 1 and 2 stand for the XMM state and the upper YMM halves; 0xE6 adds bits 5 to 7 for the
// AVX-512 state. All bits of a mask are needed: 0x66 in the table lacks only bit 7, and 0x2 lacks
// bit 2.
constexpr DWORD kYmmState = 0x6, kZmmState = 0xE6;    // XCR0

// One described processor and what must come of it: the fields up to xgetbvFaults go into the
// fake, level and readsXcr0 are the expected results.
struct LevelCase {
    const char* name;
    DWORD maxStdLeaf;
    DWORD leaf1Ecx;
    DWORD leaf1Edx;
    DWORD leaf7Ebx;
    DWORD xcr0;
    bool xgetbvFaults;
    VectorLevel level;
    bool readsXcr0;
};

constexpr DWORD kAllLeaf7 = kAvx2 | kAvx512F | kAvx512Bw;
constexpr DWORD kOsAvx = kOsxsave | kAvx;

// Most refused rows report more than the level they get, so that a single missing condition
// decides. Avx2WithoutOsxsave has every leaf 7 bit and the full ZMM state, yet stays at Sse2. A
// failed AVX-512 condition drops to Avx2, not further, and a missing SSE2 bit drops to Scalar
// whatever else is there. XCR0 is expected to be read only when SSE2, OSXSAVE, AVX and leaf 7 are
// all available.
const LevelCase kLevelCases[] = {
    {"NothingReported", 1, 0, 0, 0, 0, false, VectorLevel::Scalar, false},
    {"SseWithoutSse2", 1, 0, kSse, 0, 0, false, VectorLevel::Scalar, false},
    {"Sse2", 1, 0, kSse | kSse2, 0, 0, false, VectorLevel::Sse2, false},
    {"Avx2WithoutOsxsave", 7, kAvx, kSse2, kAllLeaf7, kZmmState, false, VectorLevel::Sse2, false},
    {"Avx2WithoutAvx", 7, kOsxsave, kSse2, kAllLeaf7, kZmmState, false, VectorLevel::Sse2, false},
    {"Avx2NoLeaf7", 6, kOsAvx, kSse2, kAllLeaf7, kZmmState, false, VectorLevel::Sse2, false},
    {"Avx2SystemSavesNoYmm", 7, kOsAvx, kSse2, kAvx2, 0x2, false, VectorLevel::Sse2, true},
    {"Avx2XgetbvFaults", 7, kOsAvx, kSse2, kAvx2, kYmmState, true, VectorLevel::Sse2, true},
    {"Avx2", 7, kOsAvx, kSse2, kAvx2, kYmmState, false, VectorLevel::Avx2, true},
    {"Avx512SystemSavesNoZmm", 7, kOsAvx, kSse2, kAllLeaf7, kYmmState, false, VectorLevel::Avx2,
     true},
    {"Avx512SystemSavesNoHighZmm", 7, kOsAvx, kSse2, kAllLeaf7, 0x66, false, VectorLevel::Avx2,
     true},
    {"Avx512FWithoutBw", 7, kOsAvx, kSse2, kAvx2 | kAvx512F, kZmmState, false, VectorLevel::Avx2,
     true},
    {"Avx512", 7, kOsAvx, kSse2, kAllLeaf7, kZmmState, false, VectorLevel::Avx512, true},
    {"Avx512WithoutSse2", 7, kOsAvx, 0, kAllLeaf7, kZmmState, false, VectorLevel::Scalar, false},
};

class VectorLevelFromCpuid : public ::testing::TestWithParam<LevelCase> {};

TEST_P(VectorLevelFromCpuid, Level) {
    const LevelCase& c = GetParam();
    FakeProcessor cpu;
    cpu.Vendor("AuthenticAMD", c.maxStdLeaf);
    // The registers stand in the order EAX, EBX, ECX, EDX, here and in the other leaf tables.
    cpu.leaves[1] = {0, 0, c.leaf1Ecx, c.leaf1Edx};
    // Filled in even when the highest leaf is 6, so that a reader that ignores the limit would
    // find AVX2 bits there and give itself away.
    cpu.leaves[7] = {0, c.leaf7Ebx, 0, 0};
    cpu.xcr0 = c.xcr0;
    cpu.xgetbvFaults = c.xgetbvFaults;
    const VectorSupport support = ReadVectorSupport(cpu);
    EXPECT_EQ(support.level, c.level);
    EXPECT_EQ(cpu.xcr0Reads > 0, c.readsXcr0) << "XGETBV only when CPUID reports OSXSAVE";
    EXPECT_EQ(support.sse, (c.leaf1Edx & kSse) != 0);
    const bool askedLeaf7 =
        std::find(cpu.cpuidCalls.begin(), cpu.cpuidCalls.end(), 7u) != cpu.cpuidCalls.end();
    // Asking is not required when leaf 7 exists, since an earlier condition may already have
    // settled the level; only asking beyond the limit fails.
    EXPECT_FALSE(askedLeaf7 && c.maxStdLeaf < 7) << "leaf 7 asked beyond the highest leaf";
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, VectorLevelFromCpuid, ::testing::ValuesIn(kLevelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VectorLevel, NoCpuidOrAFaultingLeafGivesScalar) {
    FakeProcessor none;
    none.hasCpuid = false;
    EXPECT_EQ(ReadVectorSupport(none).level, VectorLevel::Scalar);
    // Without CPUID the level must be settled before any leaf is asked.
    EXPECT_TRUE(none.cpuidCalls.empty());

    FakeProcessor faulting;
    faulting.Vendor("GenuineIntel", 7);
    faulting.leaves[1] = {0, 0, kOsAvx, kSse | kSse2};
    faulting.leaves[7] = {0, kAvx2, 0, 0};
    faulting.xcr0 = kYmmState;
    // A fault in leaf 7 costs only what that leaf would have added: the SSE2 bit from leaf 1 still
    // counts.
    faulting.faultingLeaves = {7};
    EXPECT_EQ(ReadVectorSupport(faulting).level, VectorLevel::Sse2);
    // Replaces the list, so leaf 7 answers again. With leaf 1 gone there is no SSE or SSE2 bit to
    // go by, and everything falls to Scalar.
    faulting.faultingLeaves = {1};
    const VectorSupport noLeaf1 = ReadVectorSupport(faulting);
    EXPECT_EQ(noLeaf1.level, VectorLevel::Scalar);
    EXPECT_FALSE(noLeaf1.sse);
}

TEST(VectorLevel, ThreeDNowFromTheExtendedLeaf) {
    FakeProcessor cpu;
    cpu.Vendor("AuthenticAMD", 1).ExtLeaves(0x80000001u, 0, k3DNow);
    EXPECT_TRUE(ReadVectorSupport(cpu).amd3dnow);
    FakeProcessor without;
    // The highest extended leaf is now 0x80000000, one short of the leaf that holds the 3DNow!
    // bit.
    without.Vendor("AuthenticAMD", 1).ExtLeaves(0x80000000u);
    without.leaves[0x80000001u] = {0, 0, 0, k3DNow}; // present, but beyond the highest leaf
    EXPECT_FALSE(ReadVectorSupport(without).amd3dnow);
}

// The result is the lower of the detected level and the one named. Null, empty and unrecognised
// text leave the detected level alone, and the match is exact: "AVX2" and "avx2 " with a trailing
// space are both ignored. Naming avx512 on an Sse2 machine cannot raise it.
TEST(VectorLevel, SettingOnlyLowers) {
    struct Case {
        VectorLevel detected;
        const char* setting;
        VectorLevel want;
    } cases[] = {
        {VectorLevel::Avx512, nullptr, VectorLevel::Avx512},
        {VectorLevel::Avx512, "", VectorLevel::Avx512},
        {VectorLevel::Avx512, "avx2", VectorLevel::Avx2},
        {VectorLevel::Avx512, "sse2", VectorLevel::Sse2},
        {VectorLevel::Avx512, "scalar", VectorLevel::Scalar},
        {VectorLevel::Avx512, "AVX2", VectorLevel::Avx512},
        {VectorLevel::Avx512, "avx2 ", VectorLevel::Avx512},
        {VectorLevel::Sse2, "avx512", VectorLevel::Sse2},
        {VectorLevel::Avx2, "avx2", VectorLevel::Avx2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LowerVectorLevel(c.detected, c.setting), c.want)
            << (c.setting ? c.setting : "(none)");
}

#if defined(__linux__)
// The kernel lists a vector flag only when the processor has it and the
// kernel saves its state: an independent answer on the real machine.
bool KernelListsFlag(const char* flag) {
    std::FILE* file = std::fopen("/proc/cpuinfo", "r");
    if (!file)
        return false;
    char line[8192];
    bool found = false;
    while (std::fgets(line, sizeof line, file)) {
        // Only the first line starting with "flags" is used, that of the first processor listed;
        // the loop ends after it.
        if (std::strncmp(line, "flags", 5) != 0)
            continue;
        // The text after the colon gets a space in front, and the flag is searched with a space
        // before it and a space or line end after it. So "sse" would not be found inside "sse2",
        // and the last flag on the line, which fgets leaves followed by its newline, is still
        // found.
        const std::string padded = std::string(" ") + (std::strchr(line, ':') + 1);
        found = padded.find(std::string(" ") + flag + " ") != std::string::npos ||
                padded.find(std::string(" ") + flag + "\n") != std::string::npos;
        break;
    }
    std::fclose(file);
    return found;
}

TEST(VectorLevel, RealProcessorAgreesWithTheKernel) {
    SystemCpuEnvironment system;
    const VectorLevel level = ReadVectorSupport(system).level;
    // Built up in steps, each resting on the one before, as the levels themselves are: avx2 counts
    // only on top of sse2, and AVX-512 needs both avx512f and avx512bw on top of avx2.
    VectorLevel want = VectorLevel::Scalar;
    if (KernelListsFlag("sse2"))
        want = VectorLevel::Sse2;
    if (want == VectorLevel::Sse2 && KernelListsFlag("avx2"))
        want = VectorLevel::Avx2;
    if (want == VectorLevel::Avx2 && KernelListsFlag("avx512f") && KernelListsFlag("avx512bw"))
        want = VectorLevel::Avx512;
    EXPECT_EQ(level, want) << VectorLevelName(level) << " against " << VectorLevelName(want);
}
#endif

} // namespace
} // namespace lumisect
