/*
 * Registers the transform's class key and its Media Foundation category entry, and takes them away
 * in the reverse order.
 */
#if defined(_WIN32)

#include "server/registration.h"
#include "server/transform_view.h"

namespace lumisect {
namespace {

// The transform's class key: the same module, for both threading models.
constexpr std::string_view kTransformScript =
    "HKCR\r\n"
    "{\r\n"
    "\tNoRemove CLSID\r\n"
    "\t{\r\n"
    "\t\tForceRemove {5FCF2422-FCD1-4752-9E5B-EFC8EF0B7875} = s 'Lumisect Transform Class'\r\n"
    "\t\t{\r\n"
    "\t\t\tInprocServer32 = s '%MODULE%'\r\n"
    "\t\t\t{\r\n"
    "\t\t\t\tval ThreadingModel = s 'Both'\r\n"
    "\t\t\t}\r\n"
    "\t\t}\r\n"
    "\t}\r\n"
    "}\r\n";

} // namespace

// One script serves both directions; RunModuleScript fills its %MODULE% with the module file's
// path.
HRESULT RegisterTransformClass(BOOL doRegister) {
    return RunModuleScript(kTransformScript, doRegister);
}

HRESULT RegisterTransform(const WCHAR* displayName) {
    const MediaFoundation* api = MediaFoundationApi();
    if (!api)
        return S_OK;
    // The key goes first, so a failure here adds no category entry for a class without one.
    HRESULT hr = RegisterTransformClass(TRUE);
    if (FAILED(hr))
        return hr;
    MFT_REGISTER_TYPE_INFO yuy2 = {MFMediaType_Video, MFVideoFormat_YUY2};
    // MFTRegister takes the name as writable text; keep a copy of ours.
    WCHAR name[128] = {};
    // Longer names are cut to fit the terminator: 200 characters become 127.
    if (displayName)
        lstrcpynW(name, displayName, 128);
    return api->transformRegister(CLSID_LumisectTransform, MFT_CATEGORY_VIDEO_EFFECT,
                                  displayName ? name : nullptr, 0, 1, &yuy2, 1, &yuy2, nullptr);
}

void UnregisterTransform() {
    // Without Media Foundation only this step is skipped; the class key is still removed.
    if (const MediaFoundation* api = MediaFoundationApi())
        api->transformUnregister(CLSID_LumisectTransform);
    RegisterTransformClass(FALSE);
}

} // namespace lumisect

#endif
