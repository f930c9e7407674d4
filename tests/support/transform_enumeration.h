// Whether a Media Foundation host looking for video effects finds ours:
// MFTEnumEx over the video-effect category, with a YUY2 or another input
// filter or none. Never by count: Wine lists its own converter there too.
#pragma once

#if defined(_WIN32)

#include "platform/win32/media_foundation.h"
#include "server/transform_view.h"

namespace lumisect::testing {

// Calls `use` with the transform's activation object when it is listed.
template <typename Use> bool WithTransformActivate(const GUID* subtype, Use&& use) {
    MFT_REGISTER_TYPE_INFO filter = {MFMediaType_Video, subtype ? *subtype : GUID_NULL};
    IMFActivate** found = nullptr;
    UINT32 count = 0;
    if (FAILED(MFTEnumEx(MFT_CATEGORY_VIDEO_EFFECT, MFT_ENUM_FLAG_SYNCMFT,
                         subtype ? &filter : nullptr, nullptr, &found, &count)))
        return false;
    bool ours = false;
    for (UINT32 i = 0; i < count; ++i) {
        GUID clsid = GUID_NULL;
        if (!ours && SUCCEEDED(found[i]->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid)) &&
            GuidEquals(clsid, CLSID_LumisectTransform)) {
            ours = true;
            use(found[i]);
        }
        found[i]->Release();
    }
    CoTaskMemFree(found);
    return ours;
}

inline bool TransformEnumerated(const GUID* subtype) {
    return WithTransformActivate(subtype, [](IMFActivate*) {});
}

} // namespace lumisect::testing

#endif
