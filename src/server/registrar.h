// The registry-script interpreter: a script is expanded, parsed into a tree
// (with no registry access, so a script that does not parse writes nothing)
// and then written to or removed from the registry.
//
// Grammar: a script is a list of hives (HKCR, HKCU, HKLM or their long
// names), each followed by braces around keys. A key is an optional NoRemove
// or ForceRemove, a name (bare or in single quotes), an optional default
// value "= s 'text'" (or "= d number"), and optional braces around subkeys
// and named values "val name = s 'text'". Inside quotes a doubled quote
// stands for one. %NAME% is replaced by a registered replacement (names match
// without regard to case); %% gives one percent sign.
#pragma once

#include "platform/registry.h"

#include <string>
#include <string_view>
#include <vector>

namespace lumisect::registrar {

inline constexpr HRESULT REGISTRAR_E_SYNTAX = HRESULT_FROM_WIN32(13L); // ERROR_INVALID_DATA

struct Replacement {
    std::string_view name;
    std::string_view value;
};

struct ValueNode {
    std::string name; // empty for the default value
    DWORD type = REG_SZ;
    std::string text;
    DWORD number = 0;
};

struct KeyNode {
    enum class Removal { Normal, NoRemove, ForceRemove };
    Removal removal = Removal::Normal;
    std::string name;
    bool hasDefault = false;
    ValueNode defaultValue;
    std::vector<ValueNode> values;
    std::vector<KeyNode> subkeys;
};

struct HiveNode {
    HKEY hive;
    std::vector<KeyNode> keys;
};

// Pure steps, for tests and for RunScript.
HRESULT Expand(std::string_view script, const std::vector<Replacement>& replacements,
               std::string* out);
HRESULT Parse(std::string_view script, std::vector<HiveNode>* out);

// Registers (creates keys, ForceRemove first deleting the old tree) or
// unregisters (removes every listed key but NoRemove ones, which are only
// descended into) what the tree describes.
HRESULT Apply(const std::vector<HiveNode>& tree, bool doRegister);

HRESULT RunScript(std::string_view script, const std::vector<Replacement>& replacements,
                  bool doRegister);

// `text` with every single quote doubled, so that it stays one quoted text
// when it replaces a %NAME% inside quotes.
std::string QuotedForScript(std::string_view text);

} // namespace lumisect::registrar
