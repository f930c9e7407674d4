// Whether a host looking for video effects finds ours: DMOEnum over the
// video-effect category, as the unit tests and the Windows host programs ask.
#pragma once

#include "effect/guids.h"
#include "platform/dmo_registry.h"

namespace lumisect::testing {

inline bool EffectEnumerated() {
    IEnumDMO* found = nullptr;
    if (DMOEnum(ids::DMOCATEGORY_VIDEO_EFFECT, 0, 0, nullptr, 0, nullptr, &found) != S_OK)
        return false;
    bool seen = false;
    CLSID clsid;
    WCHAR* name = nullptr;
    DWORD fetched = 0;
    while (found->Next(1, &clsid, &name, &fetched) == S_OK && fetched == 1) {
        seen = seen || GuidEquals(clsid, ids::CLSID_Lumisect);
        CoTaskMemFree(name);
    }
    found->Release();
    return seen;
}

} // namespace lumisect::testing
