// The native registry as a tree in memory: three hives of keys, each key with
// typed named values (the empty name is the default value) and subkeys.
// Names compare without regard to ASCII case and keep the case they were
// created with.
#pragma once

#include "platform/com.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumisect::registry {

enum class Hive { LocalMachine, CurrentUser, ClassesRoot };
inline constexpr std::array<Hive, 3> kHives = {Hive::LocalMachine, Hive::CurrentUser,
                                               Hive::ClassesRoot};

// The longest key name and value name, and the deepest key, the store takes.
inline constexpr std::size_t kMaxKeyName = 255;
inline constexpr std::size_t kMaxValueName = 16383;
inline constexpr std::size_t kMaxDepth = 512;

bool NamesEqual(std::string_view a, std::string_view b);
bool NameLess(std::string_view a, std::string_view b);

// Every name the store can write back to its file: no control characters.
bool IsValidKeyName(std::string_view name);
bool IsValidValueName(std::string_view name);

struct Value {
    std::string name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

class Key {
public:
    explicit Key(std::string name = {}) : m_name(std::move(name)) {}

    const std::string& Name() const { return m_name; }

    // Values keep the order in which they were first set.
    const std::vector<Value>& Values() const { return m_values; }
    const Value* FindValue(std::string_view name) const;
    void SetValue(std::string_view name, DWORD type, const BYTE* data, std::size_t size);
    bool DeleteValue(std::string_view name);

    // Subkeys are kept sorted by name.
    const std::vector<std::unique_ptr<Key>>& Subkeys() const { return m_subkeys; }
    Key* FindSubkey(std::string_view name) const;
    Key& AddSubkey(std::string_view name); // the existing one if there is one
    bool DeleteSubkey(std::string_view name);
    void Clear();

private:
    std::string m_name;
    std::vector<Value> m_values;
    std::vector<std::unique_ptr<Key>> m_subkeys;
};

using Path = std::vector<std::string>;

class Model {
public:
    Key& Root(Hive hive) { return m_hives[static_cast<std::size_t>(hive)]; }
    const Key& Root(Hive hive) const { return m_hives[static_cast<std::size_t>(hive)]; }

    Key* Find(Hive hive, const Path& path);
    // Creates every missing key on the path; `created` tells whether any was.
    Key& Create(Hive hive, const Path& path, bool* created);

private:
    std::array<Key, 3> m_hives;
};

const char* HiveName(Hive hive);
bool HiveFromName(std::string_view name, Hive* hive);

} // namespace lumisect::registry
