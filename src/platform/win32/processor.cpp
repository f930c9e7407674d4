#include "platform/processor.h"

namespace lumisect {

ProcessAffinity::~ProcessAffinity() = default;

bool ProcessAffinity::Get(AffinityMask* processMask) {
    DWORD_PTR system = 0;
    return GetProcessAffinityMask(GetCurrentProcess(), processMask, &system) != 0;
}

bool ProcessAffinity::Set(AffinityMask mask) {
    return SetProcessAffinityMask(GetCurrentProcess(), mask) != 0;
}

void ProcessAffinity::Restore(AffinityMask processMask) {
    SetProcessAffinityMask(GetCurrentProcess(), processMask);
}

void ProcessAffinity::YieldTimeSlice() {
    Sleep(0);
}

ProcessorFeatureQuery::~ProcessorFeatureQuery() = default;

bool ProcessorFeatureQuery::Open() {
    if (m_query)
        return true;
    // Looked up at run time: the oldest systems do not export it. Without it
    // the library goes again at once.
    m_kernel.emplace("kernel32.dll");
    if (*m_kernel)
        m_query = ProcAs<QueryFn>(m_kernel->Get(), "IsProcessorFeaturePresent");
    if (!m_query)
        m_kernel.reset();
    return m_query != nullptr;
}

bool ProcessorFeatureQuery::IsPresent(DWORD feature) const {
    return m_query && m_query(feature) != 0;
}

} // namespace lumisect
