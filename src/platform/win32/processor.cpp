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

ProcessorFeatureQuery::~ProcessorFeatureQuery() {
    if (m_module)
        FreeLibrary(m_module);
}

bool ProcessorFeatureQuery::Open() {
    if (m_query)
        return true;
    // Looked up at run time: the oldest systems do not export it.
    m_module = LoadLibraryA("kernel32.dll");
    if (!m_module)
        return false;
    const FARPROC found = GetProcAddress(m_module, "IsProcessorFeaturePresent");
    if (!found) {
        FreeLibrary(m_module);
        m_module = nullptr;
        return false;
    }
    m_query = reinterpret_cast<QueryFn>(reinterpret_cast<void (*)()>(found));
    return true;
}

bool ProcessorFeatureQuery::IsPresent(DWORD feature) const {
    return m_query && m_query(feature) != 0;
}

} // namespace lumisect
