#include "lumisect/effect_list.h"

#include "host/errors.h"
#include "platform/registry.h"

namespace lumisect::host {

namespace {

// The media-object registry names its keys by GUIDs without braces; keys
// written with braces are read as well.
constexpr const char* kCategoryKeys[] = {
    "DirectShow\\MediaObjects\\Categories\\D990EE14-776C-4723-BE46-3DA2F56F10B9",
    "DirectShow\\MediaObjects\\Categories\\{D990EE14-776C-4723-BE46-3DA2F56F10B9}",
};
constexpr const char* kObjectsKey = "DirectShow\\MediaObjects\\";

class Key {
public:
    Key(HKEY parent, const std::string& path) {
        m_status = RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &m_key);
        if (m_status != ERROR_SUCCESS)
            m_key = nullptr;
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (m_key)
            RegCloseKey(m_key);
    }
    HKEY Get() const { return m_key; }
    LSTATUS Status() const { return m_status; }

private:
    HKEY m_key = nullptr;
    LSTATUS m_status;
};

std::string DefaultValue(const std::string& path) {
    Key key(HKEY_CLASSES_ROOT, path);
    if (!key.Get())
        return {};
    char text[512] = {};
    DWORD type = 0, size = sizeof text - 1;
    if (RegQueryValueExA(key.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    text[size < sizeof text ? size : sizeof text - 1] = 0;
    return text;
}

} // namespace

std::vector<RegisteredEffect> ListVideoEffects() {
    std::vector<RegisteredEffect> effects;
    for (const char* path : kCategoryKeys) {
        Key category(HKEY_CLASSES_ROOT, path);
        if (category.Status() == ERROR_FILE_NOT_FOUND)
            continue; // nothing registered under this spelling
        if (!category.Get())
            throw ToolError("cannot read the effect registrations (error " +
                            std::to_string(category.Status()) + ")");
        for (DWORD i = 0;; ++i) {
            char name[256];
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
            effect.name = DefaultValue(kObjectsKey + key);
            effects.push_back(std::move(effect));
        }
    }
    return effects;
}

} // namespace lumisect::host
