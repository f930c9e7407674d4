#include "platform/processor.h"

namespace lumisect {

ProcessAffinity::~ProcessAffinity() = default;

bool ProcessAffinity::Get(DWORD* processMask) {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        return false;
    *processMask = static_cast<DWORD>(process);
    return true;
}

bool ProcessAffinity::Set(DWORD mask) {
    return SetProcessAffinityMask(GetCurrentProcess(), mask) != 0;
}

void ProcessAffinity::Restore(DWORD processMask) {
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
