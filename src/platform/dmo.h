// Media object types: DMO_MEDIA_TYPE, IMediaBuffer, IMediaObject,
// IMediaObjectInPlace, the media-parameter interfaces, their flags and codes,
// and the media type helpers of the DMO runtime.
#pragma once

#include "platform/com.h"

#if defined(_WIN32)
#include <mediaobj.h>
#include <medparam.h>
// The runtime's own header clashes with mediaobj.h in C++, so declare the few
// helpers we use.
extern "C" {
HRESULT WINAPI MoInitMediaType(DMO_MEDIA_TYPE* pmt, DWORD cbFormat);
HRESULT WINAPI MoFreeMediaType(DMO_MEDIA_TYPE* pmt);
HRESULT WINAPI MoCopyMediaType(DMO_MEDIA_TYPE* pmtDest, const DMO_MEDIA_TYPE* pmtSrc);
}
#else
#include "platform/posix/dmo_types.h"
#endif

#ifndef DMO_E_INVALIDSTREAMINDEX
#define DMO_E_INVALIDSTREAMINDEX ((HRESULT)0x80040201L)
#define DMO_E_INVALIDTYPE ((HRESULT)0x80040202L)
#define DMO_E_TYPE_NOT_SET ((HRESULT)0x80040203L)
#define DMO_E_NOTACCEPTING ((HRESULT)0x80040204L)
#define DMO_E_TYPE_NOT_ACCEPTED ((HRESULT)0x80040205L)
#define DMO_E_NO_MORE_ITEMS ((HRESULT)0x80040206L)
#endif
