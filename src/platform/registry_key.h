// A registry key handle with one owner, closed when the owner lets it go.
#pragma once

#include "platform/registry.h"

#include <utility>

namespace lumisect {

class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    RegistryKey(RegistryKey&& other) noexcept : m_key(std::exchange(other.m_key, nullptr)) {}
    RegistryKey& operator=(RegistryKey&& other) noexcept {
        if (this != &other) {
            Reset();
            m_key = std::exchange(other.m_key, nullptr);
        }
        return *this;
    }
    ~RegistryKey() { Reset(); }

    // RegOpenKeyExA with options 0; the key is held only when that succeeds.
    LSTATUS Open(HKEY parent, const char* subKey, REGSAM access) {
        Reset();
        const LSTATUS status = RegOpenKeyExA(parent, subKey, 0, access, &m_key);
        if (status != ERROR_SUCCESS)
            m_key = nullptr;
        return status;
    }

    void Reset() {
        if (HKEY key = std::exchange(m_key, nullptr))
            RegCloseKey(key);
    }
    // As Reset, with the close's status. The native store commits what was
    // written through a key when it is closed, so a writer that must know
    // whether its writes landed closes with this.
    LSTATUS Close() {
        HKEY key = std::exchange(m_key, nullptr);
        return key ? RegCloseKey(key) : ERROR_SUCCESS;
    }
    HKEY Get() const { return m_key; }
    explicit operator bool() const { return m_key != nullptr; }

    // For out-parameters of calls that leave null behind when they fail
    // (RegCreateKeyExA): closes the current key first.
    HKEY* Put() {
        Reset();
        return &m_key;
    }

private:
    HKEY m_key = nullptr;
};

} // namespace lumisect
