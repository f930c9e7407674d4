#include "cpu/cpu_environment.h"

#include "settings/product_root.h"

namespace lumisect {

FaultGuard& SystemCpuEnvironment::Guard() {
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
    if (!Guard().Run(ExecuteCpuid, &call))
        return false;
    *out = call.result;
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
    return m_featureQuery.IsPresent(feature);
}

} // namespace lumisect
