#include "lumisect/store_check.h"

#include "effect/guids.h"
#include "host/errors.h"
#include "lumisect/effect_list.h"
#include "platform/posix/registry_store.h"
#include "platform/registry.h"

#include <cctype>
#include <cstdio>

namespace lumisect::host {

namespace {

std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string ClassText(const CLSID& id) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                  id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

// The store's file named and parsed by the tool's own store code.
bool StoreReads() {
    if (registry::StoreFilePath().empty())
        return false;
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, &root) != ERROR_SUCCESS)
        return false;
    RegCloseKey(root);
    return true;
}

} // namespace

std::string StoreTrouble() {
    const std::string problem = registry::StoreProblem();
    return problem.empty() ? std::string() : "; " + problem;
}

void CheckSettingsStored(const EffectModule& module, const ParameterValues& expected,
                         const std::string& context) {
    ParameterValues kept;
    {
        // What the next run starts with: the module alone knows where the
        // settings go for each system and root. Releasing it stores the same
        // values again, which changes nothing.
        EffectSession next(module);
        kept = next.Loaded();
        next.Close();
    }
    const bool same = kept.scale == expected.scale && kept.intensity == expected.intensity;
    if (same && StoreReads())
        return;
    std::string why = registry::StoreProblem();
    if (why.empty())
        why = registry::StoreFilePath() + " still gives Scale " + std::to_string(kept.scale) +
              " and Intensity " + std::to_string(kept.intensity);
    throw ToolError(context + "Scale " + std::to_string(expected.scale) + " and Intensity " +
                    std::to_string(expected.intensity) + " could not be stored: " + why);
}

void CheckRegistered(const EffectModule& module) {
    const std::string wanted = ClassText(ids::CLSID_Lumisect);
    std::string why;
    try {
        for (const RegisteredEffect& e : ListVideoEffects())
            if (Upper(e.clsid) == wanted)
                return;
        why = "the store lists no video effect " + wanted;
    } catch (const ToolError& e) {
        why = e.what();
    }
    const std::string problem = registry::StoreProblem();
    throw ToolError(module.Path() +
                    " could not be registered: " + (problem.empty() ? why : problem));
}

} // namespace lumisect::host
