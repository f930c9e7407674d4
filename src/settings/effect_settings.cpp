#include "effect/lumisect.h"
#include "params/param_table.h"
#include "platform/abi_edge.h"
#include "settings/product_root.h"
#include "settings/settings_key.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace lumisect {

void VideoEffectBase::PrepareSettings(const char* moduleName, std::optional<SettingsKey>& key) {
    // The root as it is, however long: the buffer grows to fit rather than
    // cutting a name or falling back to another product's root.
    std::vector<char> root(64);
    int result = GetProductRootPath(kEffectComponent, root.data(), 63, true);
    if (result > 0) {
        root.assign(static_cast<std::size_t>(result) + 1, '\0');
        result = GetProductRootPath(kEffectComponent, root.data(), result, true);
    }
    const std::size_t rootLength = result == 0 ? std::strlen(root.data()) : 0;
    const std::size_t needed = rootLength + 1 + std::strlen(moduleName) + 1;
    m_keyPathSize = static_cast<DWORD>(std::max<std::size_t>(64, needed));
    // The destructor frees the path, but does not run for a constructor that
    // throws: an owner holds it until the last step here that can.
    std::unique_ptr<char[]> path(new (std::nothrow) char[m_keyPathSize]());
    m_merit = 0;
    if (path && rootLength != 0) {
        std::memcpy(path.get(), root.data(), rootLength);
        path[rootLength] = '\\';
        std::strcpy(path.get() + rootLength + 1, moduleName);
        key.emplace(path.get(), KEY_ALL_ACCESS);
        key->ReadDword("Merit", &m_merit, 0);
    } // else no key: the merit stays 0
    m_keyPath = path.release();
}

HRESULT Lumisect::LoadSettings() {
    if (m_keyPath && m_keyPath[0]) {
        SettingsKey key(m_keyPath, KEY_ALL_ACCESS);
        DWORD scale = static_cast<DWORD>(m_scale);
        key.ReadDword("Scale", &scale);
        // Refused as the setters refuse it; the current value stays.
        if (IsValidScale(static_cast<LONG>(scale)))
            m_scale = static_cast<LONG>(scale);
        DWORD intensity = static_cast<DWORD>(m_intensity);
        key.ReadDword("Intensity", &intensity);
        m_intensity = static_cast<LONG>(intensity);
    }
    RecomputeLumaMask();
    return S_OK;
}

void Lumisect::SaveSettings() {
    if (m_keyPath && m_keyPath[0]) {
        // Teardown has nobody to tell: values that cannot be written (no
        // memory for the store's work) stay as they were stored.
        RunWithoutThrowing([this] {
            SettingsKey key(m_keyPath, KEY_ALL_ACCESS);
            key.WriteDword("Scale", static_cast<DWORD>(m_scale));
            key.WriteDword("Intensity", static_cast<DWORD>(m_intensity));
        });
    }
    // Saving is teardown's first step and also lets go of the streaming
    // resources (the held input): by design, not a second job slipped in.
    FreeStreamingResources();
}

} // namespace lumisect
