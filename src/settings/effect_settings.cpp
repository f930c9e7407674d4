#include "effect/lumisect.h"

#include <cstring>
#include <new>

namespace lumisect {

void VideoEffectBase::PrepareSettings(const char* moduleName) {
    m_keyPathSize = 64;
    m_keyPath = new (std::nothrow) char[m_keyPathSize]();
    if (!m_keyPath)
        return;
    std::strcpy(m_keyPath, "Software\\Quorvane\\Tovrin5\\");
    std::strncat(m_keyPath, moduleName, m_keyPathSize - 1 - std::strlen(m_keyPath));
    m_merit = 0;
}

HRESULT Lumisect::LoadSettings() {
    RecomputeLumaMask();
    return S_OK;
}

void Lumisect::SaveSettings() { FreeStreamingResources(); }

} // namespace lumisect
