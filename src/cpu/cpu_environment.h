// Everything the processor probe asks of the processor and the system, behind
// one interface so that tests can stand in a processor of their own.
#pragma once

#include "cpu/instructions.h"
#include "platform/guard.h"
#include "platform/processor.h"
#include "settings/os_class.h"

#include <optional>

namespace lumisect {

class CpuEnvironment {
public:
    virtual ~CpuEnvironment() = default;

    // The product-wide "CPUCHECK" value, 0 when absent.
    virtual DWORD ReadCpuCheck() = 0;

    virtual bool HasCpuid() = 0;
    // False when the instruction faulted; `out` is then unchanged.
    virtual bool Cpuid(DWORD leaf, CpuidResult* out) = 0;
    // XCR0's low word (XGETBV with ECX = 0): the register state the system
    // saves. False when the instruction faulted; ask only when CPUID reports
    // OSXSAVE.
    virtual bool ReadXcr0(DWORD* low) = 0;
    // False when the instruction faulted.
    virtual bool Execute(ProbeInstruction which) = 0;

    // The affinity of the whole process (see ProcessAffinity).
    virtual bool GetProcessAffinity(AffinityMask* processMask) = 0;
    virtual bool SetProcessAffinity(AffinityMask mask) = 0;
    virtual void RestoreProcessAffinity(AffinityMask processMask) = 0;
    virtual void YieldTimeSlice() = 0;

    virtual OsClass GetOsClass() = 0;
    // False when the system has no feature query.
    virtual bool OpenFeatureQuery() = 0;
    // Only after a successful OpenFeatureQuery.
    virtual bool FeaturePresent(DWORD feature) = 0;
};

// The real processor and system. Lives for one probe: while it exists after
// its first guarded instruction, it holds the process's one FaultGuard.
class SystemCpuEnvironment : public CpuEnvironment {
public:
    DWORD ReadCpuCheck() override;
    bool HasCpuid() override;
    bool Cpuid(DWORD leaf, CpuidResult* out) override;
    bool ReadXcr0(DWORD* low) override;
    bool Execute(ProbeInstruction which) override;
    bool GetProcessAffinity(AffinityMask* processMask) override;
    bool SetProcessAffinity(AffinityMask mask) override;
    void RestoreProcessAffinity(AffinityMask processMask) override;
    void YieldTimeSlice() override;
    OsClass GetOsClass() override;
    bool OpenFeatureQuery() override;
    bool FeaturePresent(DWORD feature) override;

private:
    FaultGuard& Guard();

    std::optional<FaultGuard> m_guard;
    ProcessAffinity m_affinity;
    ProcessorFeatureQuery m_featureQuery;
};

} // namespace lumisect
