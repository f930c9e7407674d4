/*
 * Reads, writes and deletes registry keys and values for tests, with no key handle kept open
 * between calls. PutDword and GetDword go through PutValue and GetValue and agree on one byte
 * order, low byte first. A failed write or delete is reported as a test failure, while a failed
 * read just gives an empty optional.
 */
#include "support/registry_helpers.h"

#include "support/test_environment.h"

#include <gtest/gtest.h>

namespace lumisect::testing {

bool KeyExists(HKEY hive, const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

void DeleteKeyTree(HKEY hive, const std::string& path) {
    const LSTATUS status = RegDeleteTreeA(hive, path.c_str());
    // A key that is already absent counts as deleted, so cleanup can run before anything was
    // stored.
    ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
}

void PutValue(HKEY hive, const std::string& path, const char* name, DWORD type,
              std::vector<BYTE> data) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(hive, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    // EXPECT rather than ASSERT: a failure here must not return before the key is closed.
    EXPECT_EQ(RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

void PutDword(HKEY hive, const std::string& path, const char* name, DWORD value) {
    // Low byte first: 0x01020304 is stored as 04 03 02 01.
    PutValue(hive, path, name, REG_DWORD,
             {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
              static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)});
}

std::optional<StoredValue> GetValue(HKEY hive, const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    StoredValue v;
    DWORD size = 0;
    // With no data buffer this call only yields the type and the size in bytes, which sizes the
    // buffer for the second call.
    LSTATUS status = RegQueryValueExA(key, name, nullptr, &v.type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        v.data.resize(size);
        status = RegQueryValueExA(key, name, nullptr, &v.type, v.data.data(), &size);
        v.data.resize(size);
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    return v;
}

std::optional<DWORD> GetDword(HKEY hive, const std::string& path, const char* name) {
    const auto v = GetValue(hive, path, name);
    // A value of another type or length counts as no DWORD at all.
    if (!v || v->type != REG_DWORD || v->data.size() != 4)
        return std::nullopt;
    return DWORD{v->data[0]} | DWORD{v->data[1]} << 8 | DWORD{v->data[2]} << 16 |
           DWORD{v->data[3]} << 24;
}

std::string EffectKeyPath() {
    return TestProductRoot() + "\\Lumisect";
}

} // namespace lumisect::testing
