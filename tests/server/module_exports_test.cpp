// The built module as a host sees it: loaded by path, driven only through its
// exported functions.
#include "effect/guids.h"
#include "platform/library.h"
#include "support/test_platform.h"

#include <gtest/gtest.h>

#include <string>

namespace lumisect {
namespace {

#if !defined(LUMISECT_MODULE_PATH)
#error "the tests need the module: LUMISECT_MODULE_PATH is not defined"
#endif

using CanUnloadFn = HRESULT(WINAPI*)();
using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);

// One host session: load, create and release an object, unload.
void UseOnce() {
    HMODULE module = LoadLibraryA(LUMISECT_MODULE_PATH);
    ASSERT_NE(module, nullptr) << LUMISECT_MODULE_PATH;
    EXPECT_TRUE(testing::sys::ModuleIsLoaded(LUMISECT_MODULE_PATH));
    for (const char* name :
         {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"})
        EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
    auto canUnload = ProcAs<CanUnloadFn>(module, "DllCanUnloadNow");
    auto getClassObject = ProcAs<GetClassObjectFn>(module, "DllGetClassObject");
    ASSERT_TRUE(canUnload && getClassObject);

    EXPECT_EQ(canUnload(), S_OK);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(ids::CLSID_Lumisect, ids::IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
              S_OK);
    IUnknown* effect = nullptr;
    ASSERT_EQ(
        factory->CreateInstance(nullptr, ids::IID_IMediaObject, reinterpret_cast<void**>(&effect)),
        S_OK);
    factory->Release();
    EXPECT_EQ(canUnload(), S_FALSE) << "a live object keeps the module";
    IUnknown* params = nullptr;
    EXPECT_EQ(effect->QueryInterface(ids::IID_IMediaParams, reinterpret_cast<void**>(&params)),
              S_OK);
    params->Release();
    EXPECT_EQ(effect->Release(), 0u);
    EXPECT_EQ(canUnload(), S_OK);

    void* out = nullptr;
    EXPECT_EQ(getClassObject(ids::CLSID_LumisectPropPage, ids::IID_IClassFactory, &out),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_TRUE(FreeLibrary(module));
}

// As a host does when DllCanUnloadNow says so: the module goes away, and a
// later load starts afresh and works as the first did.
TEST(ModuleExports, HostCreatesReleasesAndUnloadsThroughTheExports) {
    ASSERT_FALSE(testing::sys::ModuleIsLoaded(LUMISECT_MODULE_PATH)) << "loaded before the test";
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        UseOnce();
        if (HasFatalFailure())
            return;
        EXPECT_FALSE(testing::sys::ModuleIsLoaded(LUMISECT_MODULE_PATH)) << "still loaded";
    }
}

#if !defined(_WIN32)
TEST(ModuleExports, NativeModuleHidesItsInternals) {
    HMODULE module = LoadLibraryA(LUMISECT_MODULE_PATH);
    ASSERT_NE(module, nullptr);
    // The task allocator is there for hosts; the server's own functions are not.
    EXPECT_NE(GetProcAddress(module, "CoTaskMemAlloc"), nullptr);
    EXPECT_NE(GetProcAddress(module, "CoTaskMemFree"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "_ZN8lumisect11LockModuleEv"), nullptr);
    char path[260];
    const DWORD n = GetModuleFileNameA(module, path, sizeof(path));
    EXPECT_GT(n, 0u);
    EXPECT_EQ(path[0], '/') << "a full path";
    EXPECT_NE(std::string(path).find("liblumisect.so"), std::string::npos) << path;
    FreeLibrary(module);
}
#endif

} // namespace
} // namespace lumisect
