/*
 * Sets up, frees and copies media types, each owning a task-allocated format block and a counted
 * reference in pUnk.
 */
#include "platform/dmo.h"

#include <cstring>

extern "C" {

HRESULT MoInitMediaType(DMO_MEDIA_TYPE* pmt, DWORD cbFormat) {
    if (!pmt)
        return E_POINTER;
    std::memset(pmt, 0, sizeof(*pmt));
    if (cbFormat) {
        pmt->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(cbFormat));
        if (!pmt->pbFormat)
            return E_OUTOFMEMORY;
    }
    // Set only once the block exists, so a failed allocation leaves an all-zero structure that
    // MoFreeMediaType accepts.
    pmt->cbFormat = cbFormat;
    return S_OK;
}

HRESULT MoFreeMediaType(DMO_MEDIA_TYPE* pmt) {
    if (!pmt)
        return E_POINTER;
    if (pmt->cbFormat) {
        CoTaskMemFree(pmt->pbFormat);
        pmt->cbFormat = 0;
        pmt->pbFormat = nullptr;
    }
    if (pmt->pUnk) {
        pmt->pUnk->Release();
        pmt->pUnk = nullptr;
    }
    return S_OK;
}

HRESULT MoCopyMediaType(DMO_MEDIA_TYPE* pmtDest, const DMO_MEDIA_TYPE* pmtSrc) {
    if (!pmtDest || !pmtSrc)
        return E_POINTER;
    BYTE* format = nullptr;
    if (pmtSrc->cbFormat) {
        format = static_cast<BYTE*>(CoTaskMemAlloc(pmtSrc->cbFormat));
        if (!format)
            return E_OUTOFMEMORY;
        if (pmtSrc->pbFormat)
            std::memcpy(format, pmtSrc->pbFormat, pmtSrc->cbFormat);
        else
            std::memset(format, 0, pmtSrc->cbFormat);
    }
    // This also copies the source's format pointer, which the next line replaces so that the two
    // structures never free the same block.
    std::memcpy(pmtDest, pmtSrc, sizeof(*pmtDest));
    pmtDest->pbFormat = format;
    if (pmtDest->pUnk)
        pmtDest->pUnk->AddRef();
    return S_OK;
}
}
