// The probe on the processor and system this runs on.
#include "cpu/cpu_probe.h"
#include "cpu/machine_level.h"
#include "platform/environment.h"
#include "support/test_effect.h"

#include <gtest/gtest.h>

#include <cstring>

#if !defined(_WIN32)
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#endif

namespace lumisect {
namespace {

// Runs one leaf straight through ExecuteCpuid, past CpuProbe, so the tests have a second reading
// to hold the probe's fields against.
CpuidResult RealCpuid(DWORD leaf) {
    CpuidCall call = {leaf, {}};
    ExecuteCpuid(&call);
    return call.result;
}

TEST(RealProcessor, ProbeAgreesWithCpuid) {
    // Stops the test before the first CPUID: a processor whose ID flag cannot be toggled does not
    // have the instruction.
    ASSERT_TRUE(IdFlagToggles());
    const CpuidResult leaf0 = RealCpuid(0);
    const CpuidResult leaf1 = RealCpuid(1);
    CpuProbe probe;

    // Twelve characters and a terminating zero. Leaf 0 spreads the vendor name over EBX, EDX and
    // ECX in that order, so "GenuineIntel" arrives as "Genu", "ineI", "ntel"; copying ECX before
    // EDX would scramble it.
    char vendor[13] = {};
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    EXPECT_STREQ(probe.vendorString, vendor);
    EXPECT_EQ(probe.maxStdLeaf, leaf0.eax);
    EXPECT_EQ(probe.signature, leaf1.eax);
    EXPECT_EQ(probe.stdFeatures, leaf1.edx);

    // This machine has MMX and the time-stamp counter, and they survive the probes.
    ASSERT_TRUE(leaf1.edx & (1u << 23));
    EXPECT_TRUE(probe.features & CPU_MMX);
    EXPECT_EQ((probe.features & CPU_TSC) != 0, (leaf1.edx & (1u << 4)) != 0);
    // One direction only: for these two vendors a reported SSE2 bit must end up in the features.
    // With the bit clear, or another vendor, nothing is asserted.
    if ((probe.vendorCode & (VENDOR_INTEL | VENDOR_AMD)) && (leaf1.edx & (1u << 26))) {
        EXPECT_TRUE(probe.features & CPU_SSE2);
    }
    if (probe.vendorCode && (leaf1.edx & (1u << 25))) {
        EXPECT_TRUE(probe.features & CPU_SSE);
    }
}

TEST(RealProcessor, ProbeInstructionsMatchWhatCpuidReports) {
    const CpuidResult leaf1 = RealCpuid(1);
    // Leaf 0x80000000 gives the highest extended leaf in EAX. Below 0x80000001 the result stays
    // all zero, so the Pswapd row then expects the instruction not to run.
    const CpuidResult ext =
        RealCpuid(0x80000000u).eax >= 0x80000001u ? RealCpuid(0x80000001u) : CpuidResult{};
    struct Case {
        ProbeInstruction instruction;
        bool reported;
    } cases[] = {
        {ProbeInstruction::Paddq, (leaf1.edx & (1u << 26)) != 0},
        {ProbeInstruction::Orps, (leaf1.edx & (1u << 25)) != 0},
        {ProbeInstruction::Prefetcht0, (leaf1.edx & (1u << 25)) != 0},
        {ProbeInstruction::Pswapd, (ext.edx & (1u << 30)) != 0},
        {ProbeInstruction::Emms, (leaf1.edx & (1u << 23)) != 0},
        {ProbeInstruction::Cmove, (leaf1.edx & (1u << 15)) != 0},
        {ProbeInstruction::Fcmovb, (leaf1.edx & (1u << 15)) != 0},
        {ProbeInstruction::Rdtsc, (leaf1.edx & (1u << 4)) != 0},
    };
    FaultGuard guard;
    // Each instruction is really executed under the guard, and the outcome must equal its CPUID
    // bit both ways: a reported one completes, an unreported one does not. The number printed on
    // failure is the enum value.
    for (const Case& c : cases)
        EXPECT_EQ(guard.Run(ProbeInstructionFn(c.instruction), nullptr), c.reported)
            << static_cast<int>(c.instruction);
}

TEST(RealProcessor, NewEffectObjectUsesTheMmxKernel) {
    // The swap must surround the construction of the effect, which is where the probe's answer is
    // used. The probe that was installed before is kept and put back at once, so that later tests
    // find it again.
    const MmxProbeFn installed = SetMmxProbe(nullptr); // the real probe
    testing::TestEffect effect;
    SetMmxProbe(installed);
    EXPECT_TRUE(effect.m_hasMmx);
    EXPECT_TRUE(effect.m_lineKernel == &VideoEffectBase::PosterizeLineMmx);
    EXPECT_TRUE(effect.m_spareKernel == &VideoEffectBase::SpareKernelMmx);
    EXPECT_TRUE(effect.m_spareKernel2 == &VideoEffectBase::SpareKernel2Mmx);
}

TEST(RealProcessor, NewEffectObjectRunsTheDetectedVectorLevel) {
    auto effect = testing::MakeEffect(true);
    EXPECT_EQ(effect->VectorKernels().level, DetectedVectorLevel());
    // The call returns 0 only when there is no value to read. A value too long for 16 bytes
    // returns the size it needs, which also counts as set, and then the detected level may lie
    // below the machine's.
    char setting[16];
    if (GetEnvironmentVariableA("LUMISECT_VECTOR_LEVEL", setting, sizeof setting) == 0) {
        EXPECT_EQ(DetectedVectorLevel(), testing::MachineVectorLevel());
    }
}

TEST(RealProcessor, SystemAnswersOnSseAnd3DNow) {
    const CpuidResult leaf1 = RealCpuid(1);
    const CpuidResult ext =
        RealCpuid(0x80000000u).eax >= 0x80000001u ? RealCpuid(0x80000001u) : CpuidResult{};
    // The system's answer (natively the stand-in: the kernel's side and the
    // processor's report together).
    SystemCpuEnvironment system;
    ASSERT_TRUE(system.OpenFeatureQuery());
    EXPECT_EQ(system.FeaturePresent(6), (leaf1.edx & (1u << 25)) != 0);
    // Only the absence is checked: without the processor's 3DNow! bit the system must not claim
    // it, while with the bit either answer is accepted.
    if (!(ext.edx & (1u << 31))) {
        EXPECT_FALSE(system.FeaturePresent(7));
    }
    EXPECT_FALSE(system.FeaturePresent(1000)) << "a feature number nobody answers";

    // The check itself, on a system of the class that runs it.
    struct CheckingSystem : SystemCpuEnvironment {
        DWORD ReadCpuCheck() override { return 1u << 30; }
        OsClass GetOsClass() override { return OsClass::XpOrLater; }
    } checking;
    // The two probes differ only in the overridden answers, so equal features show that the check
    // takes nothing away on a real processor.
    CpuProbe checked(checking);
    CpuProbe unchecked;
    EXPECT_EQ(checked.features, unchecked.features);
}

// The real system with the walk switched on by "CPUCHECK" (HTT in mode 1).
class ForcedWalk : public SystemCpuEnvironment {
public:
    DWORD ReadCpuCheck() override { return 1u << 22; }
    // Passes the request to the real system and records the outcome. Only successful calls are
    // counted, and a failed one clears current so that YieldTimeSlice does not compare against a
    // mask that never took effect.
    bool SetProcessAffinity(AffinityMask mask) override {
        const bool confined = SystemCpuEnvironment::SetProcessAffinity(mask);
        confinements += confined;
        current = confined ? mask : 0;
        return confined;
    }
    void YieldTimeSlice() override {
        SystemCpuEnvironment::YieldTimeSlice();
#if !defined(_WIN32)
        // Confined and rescheduled: the thread runs where the walk wants it.
        const int cpu = sched_getcpu();
        // The mask must be exactly the bit of the processor the thread is on: on processor 3 it
        // has to be 8. A mask with several bits would count as misplaced too. A failed
        // sched_getcpu gives -1 and is passed over, as are processors from 32 up.
        if (current && cpu >= 0 && cpu < 32 && current != (AffinityMask{1} << cpu))
            ++misplaced;
#endif
    }
    int confinements = 0;
    int misplaced = 0;
    AffinityMask current = 0;
};

#if !defined(_WIN32)

// A tid of 0 means the calling thread. The set is cleared first, so a failed call leaves it empty.
cpu_set_t AffinityOf(int tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(tid, sizeof(set), &set), 0);
    return set;
}

TEST(RealProcessor, WalkPutsEveryThreadsAffinityBack) {
    const cpu_set_t mine = AffinityOf(0);
    if (CPU_COUNT(&mine) < 2)
        GTEST_SKIP() << "one processor: nothing to walk";
    // A second thread with an affinity of its own: the lowest processor only.
    int lowest = 0;
    // Ends because the set holds at least two processors here.
    while (!CPU_ISSET(lowest, &mine))
        ++lowest;
    std::atomic<int> helperTid{0};
    std::atomic<bool> stop{false};
    std::thread helper([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(lowest, &one);
        sched_setaffinity(0, sizeof(one), &one);
        // Published only after the affinity is set: the main thread waits for a nonzero tid, so
        // helperBefore already holds the narrowed mask.
        helperTid = gettid();
        // The helper has to stay alive until its affinity has been read a second time, as its tid
        // means nothing after it exits.
        while (!stop)
            std::this_thread::yield();
    });
    while (helperTid == 0)
        std::this_thread::yield();
    const cpu_set_t helperBefore = AffinityOf(helperTid);

    ForcedWalk system;
    CpuProbe probe(system);
    const bool walked = (probe.stdFeatures & (1u << 28)) && probe.leaf1Ebx != 0;

    const cpu_set_t mineAfter = AffinityOf(0);
    const cpu_set_t helperAfter = AffinityOf(helperTid);
    stop = true;
    // Joined before the possible skip below, which returns from the test: destroying a thread that
    // is still joinable ends the program.
    helper.join();
    if (!walked)
        GTEST_SKIP() << "processor reports no hyper-threading capability";
    // Without at least one confinement the unchanged affinities below would prove nothing.
    EXPECT_GT(system.confinements, 0);
    EXPECT_EQ(system.misplaced, 0);
    EXPECT_TRUE(CPU_EQUAL(&mineAfter, &mine));
    EXPECT_TRUE(CPU_EQUAL(&helperAfter, &helperBefore));
}

#else

TEST(RealProcessor, WalkPutsTheProcessAffinityBack) {
    DWORD_PTR before = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &before, &system));
    ForcedWalk walk;
    CpuProbe probe(walk);
    DWORD_PTR after = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &after, &system));
    EXPECT_EQ(after, before);
    // The walk can be demanded only where the processor reports hyper-threading; the affinity must
    // be unchanged either way.
    if ((probe.stdFeatures & (1u << 28)) && probe.leaf1Ebx != 0) {
        EXPECT_GT(walk.confinements, 0);
    }
}

#endif

} // namespace
} // namespace lumisect
