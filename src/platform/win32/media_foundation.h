// Media Foundation, reached at run time: the module must load where
// mfplat.dll is missing, so nothing of it is imported. The interfaces and
// identifiers come from the toolchain's headers (the identifiers are static
// data); the few functions the module calls are looked up once.
#pragma once

#include "platform/win32/windows_support.h"

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

namespace lumisect {

struct MediaFoundation {
    HRESULT(WINAPI* createMediaType)(IMFMediaType** type);
    HRESULT(WINAPI* createAttributes)(IMFAttributes** attributes, UINT32 initialSize);
    HRESULT(WINAPI* transformRegister)
    (CLSID clsid, GUID category, LPWSTR name, UINT32 flags, UINT32 inputCount,
     MFT_REGISTER_TYPE_INFO* inputs, UINT32 outputCount, MFT_REGISTER_TYPE_INFO* outputs,
     IMFAttributes* attributes);
    HRESULT(WINAPI* transformUnregister)(CLSID clsid);
};

// The functions of mfplat.dll, or null when it (or one of them) is missing.
// The library stays loaded once found.
const MediaFoundation* MediaFoundationApi();

// Seam for tests: a replacement answer (null: "missing"); pass the result of
// an earlier call to restore.
using MediaFoundationProbe = const MediaFoundation* (*)();
MediaFoundationProbe SetMediaFoundationProbe(MediaFoundationProbe probe);

} // namespace lumisect
