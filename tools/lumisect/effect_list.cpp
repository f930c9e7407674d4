/*
 * Lists the registered video effects by walking the subkeys of the category key, in both its
 * spellings, and looking up a display name for each subkey. A missing category counts as empty,
 * while other registry errors end the listing with an exception.
 */
#include "lumisect/effect_list.h"

#include "host/errors.h"
#include "platform/registry.h"
#include "platform/registry_key.h"

namespace lumisect::host {

namespace {

// The media-object registry names its keys by GUIDs without braces; keys
// written with braces are read as well.
constexpr const char* kCategoryKeys[] = {
    "DirectShow\\MediaObjects\\Categories\\D990EE14-776C-4723-BE46-3DA2F56F10B9",
    "DirectShow\\MediaObjects\\Categories\\{D990EE14-776C-4723-BE46-3DA2F56F10B9}",
};
constexpr const char* kObjectsKey = "DirectShow\\MediaObjects\\";

// Gives an empty string when the key is missing, the value is not a plain string, or it is longer
// than the 511 bytes offered.
std::string DefaultValue(const std::string& path) {
    RegistryKey key;
    if (key.Open(HKEY_CLASSES_ROOT, path.c_str(), KEY_READ) != ERROR_SUCCESS)
        return {};
    char text[512] = {};
    DWORD type = 0, size = sizeof text - 1;
    if (RegQueryValueExA(key.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    // Stored strings need not end in a null, so one is put after the bytes read; the byte held
    // back from the size leaves room for it.
    text[size < sizeof text ? size : sizeof text - 1] = 0;
    return text;
}

} // namespace

std::vector<RegisteredEffect> ListVideoEffects() {
    std::vector<RegisteredEffect> effects;
    for (const char* path : kCategoryKeys) {
        RegistryKey category;
        const LSTATUS opened = category.Open(HKEY_CLASSES_ROOT, path, KEY_READ);
        if (opened == ERROR_FILE_NOT_FOUND)
            continue; // nothing registered under this spelling
        if (opened != ERROR_SUCCESS)
            throw ToolError("cannot read the effect registrations (error " +
                            std::to_string(opened) + ")");
        for (DWORD i = 0;; ++i) {
            char name[256];
            // Goes in as the buffer size and comes back as the name's length without the null, so
            // it is set afresh for each entry.
            DWORD length = sizeof name;
            const LSTATUS status =
                RegEnumKeyExA(category.Get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS)
                break;
            if (status != ERROR_SUCCESS)
                throw ToolError("cannot read the effect registrations (error " +
                                std::to_string(status) + ")");
            const std::string key(name, length);
            RegisteredEffect effect;
            effect.clsid = key.front() == '{' ? key : "{" + key + "}";
            // Looks up the key as it was enumerated, not the braced form made for the caller.
            effect.name = DefaultValue(kObjectsKey + key);
            effects.push_back(std::move(effect));
        }
    }
    return effects;
}

} // namespace lumisect::host
