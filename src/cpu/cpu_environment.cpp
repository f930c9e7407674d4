/*
 * Carries the probe's questions to the real processor and system. CPUID, XGETBV and the single
 * test instructions run under one shared fault guard, so a fault comes back as false; affinity and
 * feature queries go to their own members. The feature query must be opened before it is asked.
 */
#include "cpu/cpu_environment.h"

#include "cpu/vector_level.h"
#include "settings/product_root.h"

namespace lumisect {

FaultGuard& SystemCpuEnvironment::Guard() {
    // Built on first use, so an environment that runs no guarded instruction never takes the
    // guard.
    if (!m_guard)
        m_guard.emplace();
    return *m_guard;
}

DWORD SystemCpuEnvironment::ReadCpuCheck() {
    return ReadProductDword("CPUCHECK", 0, false);
}

bool SystemCpuEnvironment::HasCpuid() {
    return IdFlagToggles();
}

bool SystemCpuEnvironment::Cpuid(DWORD leaf, CpuidResult* out) {
    CpuidCall call = {leaf, {}};
    // Works on a local call, which is what keeps the caller's result untouched after a fault.
    if (!Guard().Run(ExecuteCpuid, &call))
        return false;
    *out = call.result;
    return true;
}

bool SystemCpuEnvironment::ReadXcr0(DWORD* low) {
    DWORD value = 0;
    if (!Guard().Run(ExecuteXgetbv, &value))
        return false;
    *low = value;
    return true;
}

bool SystemCpuEnvironment::Execute(ProbeInstruction which) {
    return Guard().Run(ProbeInstructionFn(which), nullptr);
}

bool SystemCpuEnvironment::GetProcessAffinity(AffinityMask* processMask) {
    return m_affinity.Get(processMask);
}

bool SystemCpuEnvironment::SetProcessAffinity(AffinityMask mask) {
    return m_affinity.Set(mask);
}

void SystemCpuEnvironment::RestoreProcessAffinity(AffinityMask processMask) {
    m_affinity.Restore(processMask);
}

void SystemCpuEnvironment::YieldTimeSlice() {
    ProcessAffinity::YieldTimeSlice();
}

OsClass SystemCpuEnvironment::GetOsClass() {
    return lumisect::GetOsClass();
}

bool SystemCpuEnvironment::OpenFeatureQuery() {
    return m_featureQuery.Open();
}

bool SystemCpuEnvironment::FeaturePresent(DWORD feature) {
    if (!m_featureQuery.IsPresent(feature))
        return false;
    // Here the system's yes already speaks for the processor too, so no CPUID is needed.
    if (ProcessorFeatureQuery::kCoversProcessor)
        return true;
    // The native stand-in answers for the system alone; the processor's part
    // is read here, where every other reading of the processor is.
    const VectorSupport processor = ReadVectorSupport(*this);
    // Features other than these two end as false here, even when the system reported them.
    if (feature == kProcessorFeatureSse)
        return processor.sse;
    return feature == kProcessorFeature3DNow && processor.amd3dnow;
}

} // namespace lumisect
