// Direct registry access for tests: set up values the code under test will
// find and look at what it stored, through the same Reg* calls it uses.
#pragma once

#include "platform/registry.h"

#include <optional>
#include <string>
#include <vector>

namespace lumisect::testing {

struct StoredValue {
    DWORD type = 0;
    std::vector<BYTE> data;
};

bool KeyExists(HKEY hive, const std::string& path);
void DeleteKeyTree(HKEY hive, const std::string& path);
void PutValue(HKEY hive, const std::string& path, const char* name, DWORD type,
              std::vector<BYTE> data);
void PutDword(HKEY hive, const std::string& path, const char* name, DWORD value);
std::optional<StoredValue> GetValue(HKEY hive, const std::string& path, const char* name);
std::optional<DWORD> GetDword(HKEY hive, const std::string& path, const char* name);

// The effect's settings key under this process's test root.
std::string EffectKeyPath();

} // namespace lumisect::testing
