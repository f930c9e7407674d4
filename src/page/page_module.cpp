// The settings page module: its exports, its one class object and its
// registration, which runs the page's registry script and nothing else.
#include "page/page_module.h"

#include "page/settings_page.h"
#include "platform/abi_edge.h"
#include "platform/published_ids.h"
#include "resources/resource_ids.h"
#include "server/registrar.h"

#include <string_view>

namespace lumisect::page {
namespace {

constexpr DWORD kModulePathChars = 260;
constexpr HRESULT kResourceMissing = HRESULT_FROM_WIN32(1813L); // ERROR_RESOURCE_TYPE_NOT_FOUND
constexpr HRESULT kPathTooLong = HRESULT_FROM_WIN32(206L);      // ERROR_FILENAME_EXCED_RANGE

HINSTANCE g_instance = nullptr;
// One count for live pages, factory references and server locks. It changes only through
// LockModule and UnlockModule, whose interlocked steps keep it right when calls come from several
// threads.
LONG g_lockCount = 0;

// Lives as long as the module; references to it count as module locks.
class PageClassFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return AnswerOnly(static_cast<IClassFactory*>(this), ids::IID_IClassFactory, riid, ppv);
    }
    // The 2 here and the 1 from Release are fixed figures, not a count: the factory is a static
    // object that is never deleted, so Release must not report 0.
    ULONG STDMETHODCALLTYPE AddRef() override {
        LockModule();
        return 2;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        UnlockModule();
        return 1;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return ResultFromException([&] { return SettingsPage::Create(riid, ppv); });
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            LockModule();
        else
            UnlockModule();
        return S_OK;
    }
};

PageClassFactory g_factory;

// One script serves both directions; doRegister selects which. The module's own path is put in for
// Module, so the registration names the file wherever it was loaded from.
HRESULT RunPageScript(bool doRegister) {
    HRSRC resource = FindResourceA(g_instance, MAKEINTRESOURCEA(IDR_LUMISECTPROPPAGE), "REGISTRY");
    HGLOBAL loaded = resource ? LoadResource(g_instance, resource) : nullptr;
    const char* script = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (!script)
        return kResourceMissing;
    char path[kModulePathChars];
    const DWORD length = GetModuleFileNameA(g_instance, path, kModulePathChars);
    if (length == 0)
        return E_FAIL;
    // A path that does not fit is cut and reported with the full buffer size, so 260 means a cut
    // path; the longest accepted one has 259 characters plus the terminator.
    if (length >= kModulePathChars)
        return kPathTooLong;
    // Resource data has no terminating null, so the length must come from SizeofResource.
    return registrar::RunScript(std::string_view(script, SizeofResource(g_instance, resource)),
                                {{"Module", registrar::QuotedForScript(path)}}, doRegister);
}

} // namespace

HINSTANCE Instance() {
    return g_instance;
}

void LockModule() {
    InterlockedIncrement(&g_lockCount);
}

void UnlockModule() {
    InterlockedDecrement(&g_lockCount);
}

} // namespace lumisect::page

extern "C" {

HRESULT WINAPI DllCanUnloadNow() {
    return lumisect::page::g_lockCount == 0 ? S_OK : S_FALSE;
}

HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!lumisect::GuidEquals(rclsid, lumisect::ids::CLSID_LumisectPropPage))
        return CLASS_E_CLASSNOTAVAILABLE;
    // AnswerOnly adds the caller's reference through the factory's AddRef, so the module stays
    // locked until the caller releases the class object.
    return lumisect::page::g_factory.QueryInterface(riid, ppv);
}

HRESULT WINAPI DllRegisterServer() {
    return lumisect::ResultFromException([] { return lumisect::page::RunPageScript(true); });
}

HRESULT WINAPI DllUnregisterServer() {
    return lumisect::ResultFromException([] { return lumisect::page::RunPageScript(false); });
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        // The resource lookups for the script, the dialog and the title go through this handle, so
        // it is stored before any export can run.
        lumisect::page::g_instance = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
}
