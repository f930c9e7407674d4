// A short-lived registry key for the effect's settings: opened (and, when
// allowed, created and migrated) for one path at construction, closed at
// destruction. Its hive follows the running system: machine-wide on the
// Windows 95 family; per user from NT 4 on, with the machine-wide key copied
// into the user's hive the first time and read where the user's key has no
// value; none at all on older systems.
#pragma once

#include "platform/registry.h"
#include "platform/registry_key.h"

namespace lumisect {

class SettingsKey {
public:
    static constexpr DWORD kPathCapacity = 260; // characters, terminator included

    // Never fails; IsOpen() tells whether a key is usable. A path that does not
    // fit kPathCapacity opens nothing.
    SettingsKey(const char* path, REGSAM access);
    virtual ~SettingsKey();
    SettingsKey(const SettingsKey&) = delete;
    SettingsKey& operator=(const SettingsKey&) = delete;

    bool IsOpen() const { return m_open != FALSE; }

    // The REG_DWORD `name` (exactly 4 bytes); on any failure `defaultValue` is
    // stored instead and the result is E_FAIL.
    HRESULT ReadDword(const char* name, DWORD* value, DWORD defaultValue);
    // As above, with the destination's current content as the default.
    HRESULT ReadDword(const char* name, DWORD* value);

    // Stores `value` as the REG_DWORD `name` in the main key. E_FAIL when not
    // open, else the store's status as an HRESULT.
    HRESULT WriteDword(const char* name, DWORD value);

    // RegCreateKeyExA when this object may create keys, else E_FAIL.
    HRESULT CreateKey(HKEY parent, const char* subKey, HKEY* key, DWORD options, REGSAM access);

    // Copies the values of `source` into `destination` and, with `recursive`
    // 1, every subkey too, depth first. E_FAIL when an enumeration ended with
    // anything but its normal end.
    HRESULT CopyKey(HKEY destination, HKEY source, DWORD recursive);

    // State, public so that tests can look at it.
    BOOL m_open;
    BOOL m_mayCreate;
    HKEY m_hive;
    RegistryKey m_key;
    RegistryKey m_fallback;
    REGSAM m_access;
    char m_path[kPathCapacity];

private:
    enum class QueryResult { Taken, Unsuitable, Failed };
    QueryResult Query(HKEY key, const char* name, DWORD* value) const;
};

} // namespace lumisect
