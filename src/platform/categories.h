// The component category manager and the one class creation call the module
// makes. Natively the manager is the platform layer's own.
#pragma once

#include "platform/com.h"

#if defined(_WIN32)
#include <comcat.h>
#else
typedef GUID CATID;
struct CATEGORYINFO; // describing categories is not offered natively
typedef const GUID& REFCATID;

#define CLSCTX_INPROC_SERVER 0x1
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)

// The order of declaration fixes each method's vtable slot after the three of IUnknown, and it
// follows the Windows interface of the same name. Register and unregister methods share
// signatures, so swapping two would still compile while callers built against the old order
// reached the wrong one.
struct ICatRegister : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterCategories(ULONG count, CATEGORYINFO* info) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnRegisterCategories(ULONG count, CATID ids[]) = 0;
    // Implemented categories state what a class offers; the required ones below state what it
    // needs from its host.
    virtual HRESULT STDMETHODCALLTYPE RegisterClassImplCategories(REFCLSID clsid, ULONG count,
                                                                  CATID ids[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnRegisterClassImplCategories(REFCLSID clsid, ULONG count,
                                                                    CATID ids[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterClassReqCategories(REFCLSID clsid, ULONG count,
                                                                 CATID ids[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnRegisterClassReqCategories(REFCLSID clsid, ULONG count,
                                                                   CATID ids[]) = 0;

protected:
    // Protected and not virtual: an object cannot be deleted through this interface, only
    // released, and no extra vtable slot appears.
    ~ICatRegister() = default;
};

// On success the caller owns the reference returned through ppv.
extern "C" HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                                    void** ppv);
#endif
