// Helpers for tests of the COM server: a loaded module for the life of a
// test, and an outer object of the test's own for aggregation.
#pragma once

#include "effect/guids.h"
#include "server/module.h"

#include <gtest/gtest.h>

namespace lumisect::testing {

// Runs the module's load and unload around each test, so that every test
// starts with lockCount 0 and no cached class object.
class LoadedModule : public ::testing::Test {
protected:
    void SetUp() override { ModuleMain(nullptr, MODULE_ATTACH, nullptr); }
    void TearDown() override { ModuleMain(nullptr, MODULE_DETACH, nullptr); }

    static LONG LockCount() { return Module().lockCount; }

    static IClassFactory* GetFactory() {
        IClassFactory* factory = nullptr;
        EXPECT_EQ(ModuleGetClassObject(ids::CLSID_Lumisect, ids::IID_IClassFactory,
                                       reinterpret_cast<void**>(&factory)),
                  S_OK);
        return factory;
    }
};

// A controlling unknown that counts its references and answers only IUnknown
// (and whatever `answers` adds), as an outer object that aggregates the effect.
class OuterUnknown final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        ++queries;
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (GuidEquals(riid, ids::IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (inner && answers && GuidEquals(riid, *answers))
            return inner->QueryInterface(riid, ppv);
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }

    LONG refs = 1;
    int queries = 0;
    IUnknown* inner = nullptr;    // the aggregated object's inner unknown
    const IID* answers = nullptr; // one interface the outer hands on to the inner
};

} // namespace lumisect::testing
