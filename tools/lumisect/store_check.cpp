#include "lumisect/store_check.h"

#include "effect/guids.h"
#include "host/errors.h"
#include "lumisect/effect_list.h"
#include "platform/posix/registry_store.h"
#include "platform/registry_key.h"
#include "platform/text.h"

#include <cctype>

namespace lumisect::host {

namespace {

std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The store's file named and parsed by the store target.
bool StoreReads() {
    if (registry::StoreFilePath().empty())
        return false;
    RegistryKey root;
    return root.Open(HKEY_CURRENT_USER, nullptr, KEY_READ) == ERROR_SUCCESS;
}

} // namespace

std::string StoreTrouble() {
    const std::string problem = registry::StoreProblem();
    return problem.empty() ? std::string() : "; " + problem;
}

std::string StoreWriteTrouble() {
    const std::string problem = registry::StoreWriteProblem();
    return problem.empty() ? std::string() : "; " + problem;
}

StoreMark MarkStore() {
    return {registry::StoreCommits()};
}

void CheckSettingsStored(const EffectModule& module, const ParameterValues& expected,
                         const StoreMark& before, const std::string& context) {
    // Before the read-back, whose own effect object may write the store.
    const bool committed = MarkStore() != before;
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
    std::string why = registry::StoreWriteProblem();
    // Another pair, after commits since the mark, from a store that takes
    // writes: a later writer's. (Its commit may have come just before a
    // failed one of ours; the outcome is the same.)
    if (why.empty() && !same && committed)
        return;
    if (why.empty())
        why = registry::StoreFilePath() + " still gives Scale " + std::to_string(kept.scale) +
              " and Intensity " + std::to_string(kept.intensity);
    throw ToolError(context + "Scale " + std::to_string(expected.scale) + " and Intensity " +
                    std::to_string(expected.intensity) + " could not be stored: " + why);
}

void CheckRegistered(const EffectModule& module) {
    char wanted[39];
    GuidToString(ids::CLSID_Lumisect, wanted);
    std::string why;
    try {
        for (const RegisteredEffect& e : ListVideoEffects())
            if (Upper(e.clsid) == wanted)
                return;
        why = std::string("the store lists no video effect ") + wanted;
    } catch (const ToolError& e) {
        why = e.what();
    }
    const std::string problem = registry::StoreWriteProblem();
    throw ToolError(module.Path() +
                    " could not be registered: " + (problem.empty() ? why : problem));
}

} // namespace lumisect::host
