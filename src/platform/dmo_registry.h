// The DMO registry: registering a media object under a category with its
// types, and finding objects by category as a host does. Natively the entries
// live in the registry store in the same layout as on Windows.
#pragma once

#include "platform/dmo.h"

#if defined(_WIN32)
#include <dmoreg.h>
#else
struct IEnumDMO : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(DWORD count, CLSID* clsids, WCHAR** names,
                                           DWORD* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(DWORD count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumDMO** copy) = 0;

protected:
    ~IEnumDMO() = default;
};

enum { DMO_REGISTERF_IS_KEYED = 1 };
enum { DMO_ENUMF_INCLUDE_KEYED = 1 };

extern "C" {
HRESULT DMORegister(LPCWSTR name, REFCLSID clsid, REFGUID category, DWORD flags, DWORD inCount,
                    const DMO_PARTIAL_MEDIATYPE* inTypes, DWORD outCount,
                    const DMO_PARTIAL_MEDIATYPE* outTypes);
HRESULT DMOUnregister(REFCLSID clsid, REFGUID category);
HRESULT DMOEnum(REFGUID category, DWORD flags, DWORD inCount, const DMO_PARTIAL_MEDIATYPE* inTypes,
                DWORD outCount, const DMO_PARTIAL_MEDIATYPE* outTypes, IEnumDMO** result);
HRESULT DMOGetName(REFCLSID clsid, WCHAR name[80]);
HRESULT DMOGetTypes(REFCLSID clsid, ULONG inRequested, ULONG* inSupplied,
                    DMO_PARTIAL_MEDIATYPE* inTypes, ULONG outRequested, ULONG* outSupplied,
                    DMO_PARTIAL_MEDIATYPE* outTypes);
}
#endif
