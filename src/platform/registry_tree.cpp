/*
 * Composes multi-step registry edits from single calls, with a RegistryKey closing the opened
 * handle on early returns. Both deletions treat a key that is missing at open as success, so a
 * cleanup can be repeated. Deleting and writing report a failure as a status, while listing
 * returns whatever names it got.
 */
#include "platform/registry_tree.h"

#include "platform/registry_key.h"

#include <cstring>

namespace lumisect {

// Works depth first, because RegDeleteKeyA refuses a key that still has subkeys. A failure partway
// stops the walk and leaves earlier deletions in place.
LSTATUS DeleteKeyTree(HKEY parent, const char* subKey) {
    RegistryKey key;
    LSTATUS status = key.Open(parent, subKey, KEY_READ | KEY_WRITE | DELETE);
    if (status == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS)
        return status;
    // Always the first child: each one is gone once its turn is over.
    for (;;) {
        char name[256];
        // The call overwrites this with the name's length, so it is set again on each pass.
        DWORD length = sizeof(name);
        status = RegEnumKeyExA(key.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status == ERROR_SUCCESS)
            status = DeleteKeyTree(key.Get(), name);
        if (status != ERROR_SUCCESS)
            return status;
    }
    // Closed before the key itself goes, with what was deleted below it.
    if (status = key.Close(); status != ERROR_SUCCESS)
        return status;
    status = RegDeleteKeyA(parent, subKey);
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

LSTATUS DeleteKeyIfEmpty(HKEY parent, const char* subKey) {
    RegistryKey key;
    const LSTATUS status = key.Open(parent, subKey, KEY_READ);
    if (status != ERROR_SUCCESS)
        return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
    char name[256];
    DWORD length = sizeof(name);
    // Any result but ERROR_NO_MORE_ITEMS counts as content, even an error such as a name too long
    // for the buffer, so in doubt the key stays.
    const bool hasKey = RegEnumKeyExA(key.Get(), 0, name, &length, nullptr, nullptr, nullptr,
                                      nullptr) != ERROR_NO_MORE_ITEMS;
    length = sizeof(name);
    const bool hasValue = RegEnumValueA(key.Get(), 0, name, &length, nullptr, nullptr, nullptr,
                                        nullptr) != ERROR_NO_MORE_ITEMS;
    key.Reset();
    if (hasKey || hasValue)
        return ERROR_SUCCESS;
    return RegDeleteKeyA(parent, subKey);
}

LSTATUS WriteKey(HKEY parent, const char* subKey, const char* text) {
    RegistryKey key;
    LSTATUS status = RegCreateKeyExA(parent, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                     nullptr, key.Put(), nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    // Null leaves an existing default value untouched. The size includes the terminator: "ab" is
    // written as 3 bytes.
    if (text)
        status = RegSetValueExA(key.Get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                static_cast<DWORD>(std::strlen(text) + 1));
    const LSTATUS closed = key.Close();
    // A failed write takes precedence over the status of the close.
    return status != ERROR_SUCCESS ? status : closed;
}

std::vector<std::string> SubkeyNames(HKEY parent, const char* subKey) {
    std::vector<std::string> names;
    RegistryKey key;
    if (key.Open(parent, subKey, KEY_READ) != ERROR_SUCCESS)
        return names;
    char name[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = sizeof(name);
        if (RegEnumKeyExA(key.Get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    return names;
}

} // namespace lumisect
