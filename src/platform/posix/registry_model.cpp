/*
 * Looks up and edits the registry tree in memory. Model walks a path from a hive's root one name
 * at a time, and Key searches and changes its own values and subkeys. Finding and adding a subkey
 * use the same case-folded order, which is what lets a binary search work. Neither class checks
 * names, so callers apply the validity functions first.
 */
#include "platform/posix/registry_model.h"

#include <algorithm>

namespace lumisect::registry {
namespace {

char Fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool HasControlCharacter(std::string_view name) {
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

} // namespace

bool NamesEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Fold(x) == Fold(y); });
}

// Must agree with NamesEqual on which names are the same. Bytes compare unsigned, so 0x80 and
// above sort after ASCII whether or not char is signed.
bool NameLess(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(Fold(x)) < static_cast<unsigned char>(Fold(y));
    });
}

bool IsValidKeyName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxKeyName &&
           name.find('\\') == std::string_view::npos && !HasControlCharacter(name);
}

// Unlike a key name, a value name may be empty or contain a backslash.
bool IsValidValueName(std::string_view name) {
    return name.size() <= kMaxValueName && !HasControlCharacter(name);
}

const Value* Key::FindValue(std::string_view name) const {
    for (const Value& v : m_values)
        if (NamesEqual(v.name, name))
            return &v;
    return nullptr;
}

void Key::SetValue(std::string_view name, DWORD type, const BYTE* data, std::size_t size) {
    Value* target = const_cast<Value*>(FindValue(name));
    if (!target) {
        // Growing the vector can move its elements, so Value pointers obtained earlier may dangle
        // after this.
        m_values.push_back(Value{std::string(name), 0, {}});
        target = &m_values.back();
    }
    // An existing value keeps its position and the spelling of its name.
    target->type = type;
    target->data.assign(data, data + size);
}

bool Key::DeleteValue(std::string_view name) {
    auto it = std::find_if(m_values.begin(), m_values.end(),
                           [&](const Value& v) { return NamesEqual(v.name, name); });
    if (it == m_values.end())
        return false;
    m_values.erase(it);
    return true;
}

Key* Key::FindSubkey(std::string_view name) const {
    auto it = std::lower_bound(
        m_subkeys.begin(), m_subkeys.end(), name,
        [](const std::unique_ptr<Key>& k, std::string_view n) { return NameLess(k->Name(), n); });
    // The search stops at the first name not less than the one sought: among "A" and "C", "b"
    // lands on "C", so equality is still checked.
    return it != m_subkeys.end() && NamesEqual((*it)->Name(), name) ? it->get() : nullptr;
}

Key& Key::AddSubkey(std::string_view name) {
    auto it = std::lower_bound(
        m_subkeys.begin(), m_subkeys.end(), name,
        [](const std::unique_ptr<Key>& k, std::string_view n) { return NameLess(k->Name(), n); });
    if (it != m_subkeys.end() && NamesEqual((*it)->Name(), name))
        return **it;
    // Inserting at the lower bound keeps the order. Other Key pointers stay valid, since the
    // vector moves only the owning pointers.
    return **m_subkeys.insert(it, std::make_unique<Key>(std::string(name)));
}

bool Key::DeleteSubkey(std::string_view name) {
    auto it = std::find_if(m_subkeys.begin(), m_subkeys.end(), [&](const std::unique_ptr<Key>& k) {
        return NamesEqual(k->Name(), name);
    });
    if (it == m_subkeys.end())
        return false;
    // Destroys the whole subtree, along with the target of every pointer into it.
    m_subkeys.erase(it);
    return true;
}

void Key::Clear() {
    m_values.clear();
    m_subkeys.clear();
}

// An empty path yields the hive's root.
Key* Model::Find(Hive hive, const Path& path) {
    Key* key = &Root(hive);
    for (const std::string& name : path) {
        key = key->FindSubkey(name);
        if (!key)
            return nullptr;
    }
    return key;
}

Key& Model::Create(Hive hive, const Path& path, bool* created) {
    Key* key = &Root(hive);
    bool any = false;
    for (const std::string& name : path) {
        Key* next = key->FindSubkey(name);
        if (!next) {
            next = &key->AddSubkey(name);
            any = true;
        }
        key = next;
    }
    if (created)
        *created = any;
    return *key;
}

const char* HiveName(Hive hive) {
    switch (hive) {
    case Hive::LocalMachine:
        return "HKEY_LOCAL_MACHINE";
    case Hive::CurrentUser:
        return "HKEY_CURRENT_USER";
    case Hive::ClassesRoot:
        break;
    }
    return "HKEY_CLASSES_ROOT";
}

bool HiveFromName(std::string_view name, Hive* hive) {
    for (Hive h : kHives)
        if (NamesEqual(name, HiveName(h))) {
            *hive = h;
            return true;
        }
    return false;
}

} // namespace lumisect::registry
