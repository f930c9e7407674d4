/*
 * Opens the settings key in the hive the system class calls for and reads and writes DWORD values
 * in it. The constructor does all the opening: m_key becomes the main key and, for per-user
 * settings, m_fallback the machine-wide one, with CreateKey and CopyKey filling in a missing user
 * key. ReadDword then asks m_key and, if need be, m_fallback through Query, while WriteDword uses
 * m_key alone. m_open is set when at least one of the two keys is held.
 */
#include "settings/settings_key.h"

#include "settings/os_class.h"

#include <cstring>
#include <vector>

namespace lumisect {
namespace {

// Longest value name the registry allows, terminator included.
constexpr DWORD kMaxValueNameChars = 16384;

bool FitsPath(const char* path) {
    return path && std::strlen(path) < SettingsKey::kPathCapacity;
}

} // namespace

// Access of exactly KEY_READ or KEY_QUERY_VALUE forbids creating keys, so a constructor given
// either leaves the registry as it was.
SettingsKey::SettingsKey(const char* path, REGSAM access)
    : m_open(FALSE), m_mayCreate(access != KEY_READ && access != KEY_QUERY_VALUE), m_hive(nullptr),
      m_access(access) {
    std::memset(m_path, 0, sizeof m_path);
    const OsClass os = GetOsClass();
    const bool machineWide = KeepsSettingsMachineWide(os);
    const bool perUser = KeepsSettingsPerUser(os);
    // Leaving here keeps m_open FALSE and m_hive null, so later reads give their default and
    // writes give E_FAIL. A path of 259 characters still fits; one of 260 does not.
    if ((!machineWide && !perUser) || !FitsPath(path))
        return;
    std::strcpy(m_path, path);

    if (machineWide) {
        m_hive = HKEY_LOCAL_MACHINE;
        if (m_key.Open(m_hive, m_path, access) == ERROR_SUCCESS ||
            CreateKey(m_hive, m_path, m_key.Put(), 0, KEY_ALL_ACCESS) == S_OK)
            m_open = TRUE;
        return;
    }

    m_hive = HKEY_CURRENT_USER;
    if (m_key.Open(m_hive, m_path, access) == ERROR_SUCCESS) {
        m_open = TRUE;
    } else {
        // First opening for this user: the user's key starts as a copy of the
        // machine-wide one.
        RegistryKey source;
        // The copy is made only when the user's key cannot be opened, so it does not overwrite an
        // existing key that opens. Its result is not needed: a value that was not copied can still
        // be read through m_fallback.
        if (source.Open(HKEY_LOCAL_MACHINE, m_path, KEY_READ) == ERROR_SUCCESS) {
            if (CreateKey(HKEY_CURRENT_USER, m_path, m_key.Put(), 0, KEY_ALL_ACCESS) == S_OK) {
                CopyKey(m_key.Get(), source.Get(), 1);
                m_open = TRUE;
            }
        } else if (CreateKey(HKEY_CURRENT_USER, m_path, m_key.Put(), 0, KEY_ALL_ACCESS) == S_OK) {
            m_open = TRUE;
        }
    }
    // This key is opened for queries only. It can make the object open while m_key is empty, as
    // when the user's key is missing and may not be created.
    if (m_fallback.Open(HKEY_LOCAL_MACHINE, m_path, KEY_QUERY_VALUE) == ERROR_SUCCESS)
        m_open = TRUE;
}

SettingsKey::~SettingsKey() = default;

// An existing key is opened rather than refused, and success converts to S_OK, which the callers
// compare with. A failed call nulls `key`, so its holder is not left with a stray handle.
HRESULT SettingsKey::CreateKey(HKEY parent, const char* subKey, HKEY* key, DWORD options,
                               REGSAM access) {
    if (!m_mayCreate)
        return E_FAIL;
    char noClass[1] = "";
    DWORD disposition = 0;
    const LSTATUS status =
        RegCreateKeyExA(parent, subKey, 0, noClass, options, access, nullptr, key, &disposition);
    if (status != ERROR_SUCCESS)
        *key = nullptr;
    return HRESULT_FROM_WIN32(status);
}

HRESULT SettingsKey::CopyKey(HKEY destination, HKEY source, DWORD recursive) {
    // Start at the usual sizes; a longer name or larger data grows the buffers
    // rather than ending the copy.
    std::vector<char> name(260);
    std::vector<BYTE> data(260);
    LSTATUS status = ERROR_SUCCESS;
    for (DWORD index = 0; status == ERROR_SUCCESS; ++index) {
        DWORD nameLength = 0, dataLength = 0, type = 0;
        for (int attempt = 0; attempt < 4; ++attempt) {
            // The call overwrites both lengths, so each attempt has to set them to the full buffer
            // sizes again.
            nameLength = static_cast<DWORD>(name.size());
            dataLength = static_cast<DWORD>(data.size());
            status = RegEnumValueA(source, index, name.data(), &nameLength, nullptr, &type,
                                   data.data(), &dataLength);
            if (status != ERROR_MORE_DATA)
                break;
            // Data of 1000 bytes reports its size and fits on the second attempt. When the data is
            // not what was too large, the name must be, and its buffer goes straight to the
            // maximum.
            if (dataLength > data.size())
                data.resize(dataLength);
            else if (name.size() < kMaxValueNameChars)
                name.resize(kMaxValueNameChars);
            else
                break;
        }
        if (status == ERROR_SUCCESS)
            RegSetValueExA(destination, name.data(), 0, type, data.data(), dataLength);
    }
    if (status != ERROR_NO_MORE_ITEMS)
        return E_FAIL;
    if (recursive != 1)
        return S_OK;

    // Registry key names have at most 255 characters, so this buffer needs no growing.
    char subName[260];
    for (DWORD index = 0;; ++index) {
        DWORD length = sizeof subName;
        status = RegEnumKeyExA(source, index, subName, &length, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS)
            break;
        // A subkey that cannot be opened or created is passed over, and neither that nor a failed
        // nested copy changes the result.
        RegistryKey from;
        if (from.Open(source, subName, KEY_READ) != ERROR_SUCCESS)
            continue;
        RegistryKey to;
        if (CreateKey(destination, subName, to.Put(), 0, KEY_ALL_ACCESS) == S_OK)
            CopyKey(to.Get(), from.Get(), 1);
    }
    return status == ERROR_NO_MORE_ITEMS ? S_OK : E_FAIL;
}

// `value` is written only for Taken. A null key counts as Failed, which lets ReadDword go on to
// the fallback when there is no main key.
SettingsKey::QueryResult SettingsKey::Query(HKEY key, const char* name, DWORD* value) const {
    BYTE bytes[4];
    DWORD type = 0;
    DWORD size = sizeof bytes;
    if (!key || RegQueryValueExA(key, name, nullptr, &type, bytes, &size) != ERROR_SUCCESS)
        return QueryResult::Failed;
    if (type != REG_DWORD || size != 4)
        return QueryResult::Unsuitable;
    *value = DWORD{bytes[0]} | DWORD{bytes[1]} << 8 | DWORD{bytes[2]} << 16 | DWORD{bytes[3]} << 24;
    return QueryResult::Taken;
}

HRESULT SettingsKey::ReadDword(const char* name, DWORD* value, DWORD defaultValue) {
    if (!value)
        return E_POINTER;
    QueryResult result = QueryResult::Failed;
    if (m_open) {
        // The machine-wide key answers only when the query of the user's key
        // fails, not when it finds a value of the wrong kind.
        result = Query(m_key.Get(), name, value);
        if (result == QueryResult::Failed && m_hive == HKEY_CURRENT_USER && m_fallback)
            result = Query(m_fallback.Get(), name, value);
    }
    if (result != QueryResult::Taken) {
        *value = defaultValue;
        return E_FAIL;
    }
    return S_OK;
}

// The current content is passed by value before the other overload stores anything, so a failed
// read puts it back: a destination holding 100 still holds 100.
HRESULT SettingsKey::ReadDword(const char* name, DWORD* value) {
    return value ? ReadDword(name, value, *value) : E_POINTER;
}

HRESULT SettingsKey::WriteDword(const char* name, DWORD value) {
    if (!m_open)
        return E_FAIL;
    // The low byte goes first whatever the processor's own order, matching Query: 300 is stored as
    // 2C 01 00 00.
    const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                           static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    // With only the machine-wide key held there is no key to write to.
    const LSTATUS status =
        m_key ? RegSetValueExA(m_key.Get(), name, 0, REG_DWORD, bytes, 4) : ERROR_INVALID_HANDLE;
    return HRESULT_FROM_WIN32(status);
}

} // namespace lumisect
