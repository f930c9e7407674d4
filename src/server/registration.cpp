/*
 * Registers the server with the system and removes it again. ModuleRegisterServer enters the
 * effect as a DMO, runs the object map's registry updates and categories, then registers the type
 * library and, on Windows, the transform; the first failure ends the sequence and is returned.
 * ModuleUnregisterServer follows the same order but, once the DMO step has succeeded, carries on
 * past failures. Scripts, strings and the type library are found through Module().instance, which
 * must be set before either runs.
 */
#include "server/registration.h"

#include "effect/guids.h"
#include "platform/automation.h"
#include "platform/categories.h"
#include "platform/com_ptr.h"
#include "platform/dmo_registry.h"
#include "platform/library.h"
#include "platform/published_ids.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "server/registrar.h"

#include <cstring>
#include <string>

namespace lumisect {
namespace {

constexpr DWORD kModulePathChars = 260;
// Leaves room to append .tlb: a module path of 259 characters without a dot needs 259 + 4 + 1 =
// 264.
constexpr DWORD kTypeLibPathChars = 270;
constexpr HRESULT kResourceMissing = HRESULT_FROM_WIN32(1813L); // ERROR_RESOURCE_TYPE_NOT_FOUND
constexpr HRESULT kPathTooLong = HRESULT_FROM_WIN32(206L);      // ERROR_FILENAME_EXCED_RANGE

const DMO_PARTIAL_MEDIATYPE kRegisteredPair = {ids::MEDIATYPE_Video, ids::MEDIASUBTYPE_YUY2};

// While this is null, the system's category manager is created through COM.
CategoryManagerFn g_categoryManager = nullptr;

HRESULT CreateCategoryManager(ICatRegister** manager) {
    if (g_categoryManager)
        return g_categoryManager(manager);
    return CoCreateInstance(ids::CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                            ids::IID_ICatRegister, reinterpret_cast<void**>(manager));
}

// A class that gives a description is registered on its own, on request, and
// self-registration leaves it out; the one class here gives none, so nothing
// is skipped, but the map's rule stays for a class that would.
bool SkippedBySelfRegistration(const ObjectMapEntry& entry) {
    const char* description = entry.getDescription ? entry.getDescription() : nullptr;
    return description != nullptr;
}

HRESULT ModulePath(char* path, DWORD capacity) {
    const DWORD n = GetModuleFileNameA(Module().instance, path, capacity);
    if (n == 0)
        return E_FAIL;
    // A truncated path is reported as the full capacity, so with 260 the longest path accepted has
    // 259 characters.
    if (n >= capacity)
        return kPathTooLong;
    return S_OK;
}

} // namespace

// Returns the previous factory so that the caller can put it back later.
CategoryManagerFn SetCategoryManagerFactory(CategoryManagerFn factory) {
    const CategoryManagerFn previous = g_categoryManager;
    g_categoryManager = factory;
    return previous;
}

// The caller must free the result, which is null when the string is missing or cannot be
// converted. LoadStringA cuts the text to 511 characters and a terminator, which fits the wide
// buffer too.
BSTR LoadResourceString(UINT id) {
    char text[512];
    if (LoadStringA(Module().instance, id, text, sizeof(text)) == 0)
        return nullptr;
    WCHAR wide[512];
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 512) == 0)
        return nullptr;
    return SysAllocString(wide);
}

HRESULT RunModuleScript(std::string_view script, BOOL doRegister) {
    char path[kModulePathChars];
    HRESULT hr = ModulePath(path, kModulePathChars);
    if (FAILED(hr))
        return hr;
    // An apostrophe is legal in a path and would otherwise end the script's quoted text early.
    return registrar::RunScript(script, {{"Module", registrar::QuotedForScript(path)}},
                                doRegister != FALSE);
}

HRESULT UpdateRegistryFromScript(BOOL doRegister) {
    HMODULE module = Module().instance;
    HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(IDR_LUMISECT_SCRIPT), "REGISTRY");
    HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
    const char* script = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (!script)
        return kResourceMissing;
    // Resource data need not end in a zero, so the length comes from the resource's size.
    return RunModuleScript(std::string_view(script, SizeofResource(module, resource)), doRegister);
}

HRESULT RegisterCategories(REFCLSID clsid, const CategoryMapEntry* table, BOOL doRegister) {
    if (!table)
        return S_OK;
    ComPtr<ICatRegister> manager;
    if (FAILED(CreateCategoryManager(manager.Put())) || !manager)
        return S_OK; // without a category manager the categories are skipped
    for (const CategoryMapEntry* row = table; row->kind != CATEGORY_END; ++row) {
        CATID id = *row->catid;
        const bool implemented = row->kind == CATEGORY_IMPLEMENTED;
        if (doRegister) {
            const HRESULT hr = implemented ? manager->RegisterClassImplCategories(clsid, 1, &id)
                                           : manager->RegisterClassReqCategories(clsid, 1, &id);
            if (FAILED(hr))
                return hr;
        } else if (implemented) {
            // Results are ignored when removing, so one category that fails does not keep the
            // later ones in place.
            manager->UnRegisterClassImplCategories(clsid, 1, &id);
        } else {
            manager->UnRegisterClassReqCategories(clsid, 1, &id);
        }
    }
    return S_OK;
}

// Tries the module itself, then a .tlb file. On success the caller owns both results, and the path
// names the file that did load; on failure both are null.
HRESULT LoadModuleTypeLib(BSTR* path, ITypeLib** library) {
    *path = nullptr;
    *library = nullptr;
    char file[kTypeLibPathChars];
    HRESULT hr = ModulePath(file, kModulePathChars);
    if (FAILED(hr))
        return hr;
    WCHAR wide[kTypeLibPathChars];
    if (MultiByteToWideChar(CP_ACP, 0, file, -1, wide, kTypeLibPathChars) == 0)
        return E_FAIL;
    ComPtr<ITypeLib> loaded;
    hr = LoadTypeLib(wide, loaded.Put());
    if (FAILED(hr)) {
        // The library may lie beside the module as a ".tlb" file.
        char* dot = nullptr;
        // CharNextA moves by whole characters, so the second byte of a double-byte character is
        // not tested as a dot. The last dot wins: C:\x\mod.dll becomes C:\x\mod.tlb. Without a
        // dot, p ends on the terminator and the extension is appended there.
        char* p = file;
        for (; *p; p = CharNextA(p))
            if (*p == '.')
                dot = p;
        std::strcpy(dot ? dot : p, ".tlb");
        if (MultiByteToWideChar(CP_ACP, 0, file, -1, wide, kTypeLibPathChars) == 0)
            return E_FAIL;
        hr = LoadTypeLib(wide, loaded.Put());
        if (FAILED(hr))
            return hr;
    }
    *path = SysAllocString(wide);
    if (!*path)
        return E_OUTOFMEMORY;
    *library = loaded.Detach();
    return hr;
}

UINT HelpDirLength(const WCHAR* path) {
    UINT length = 0;
    for (UINT i = 0; path[i]; ++i)
        if (path[i] == '\\' || path[i] == '/' || path[i] == ':')
            length = i + 1;
    return length;
}

HRESULT RegisterModuleTypeLib() {
    SysString path;
    ComPtr<ITypeLib> library;
    HRESULT hr = LoadModuleTypeLib(path.Put(), library.Put());
    if (FAILED(hr))
        return hr;
    WCHAR helpDir[kModulePathChars];
    const UINT dirLength = HelpDirLength(path.Get());
    // At most 259 characters pass, which leaves an element for the zero written below.
    if (dirLength >= kModulePathChars)
        return kPathTooLong; // the help directory would not fit its copy
    std::memcpy(helpDir, path.Get(), dirLength * sizeof(WCHAR));
    helpDir[dirLength] = 0;
    return RegisterTypeLib(library.Get(), path.Get(), helpDir);
}

// Reports no result: when the library cannot be loaded its identity is unknown, and its
// registration is left as it is.
void UnregisterModuleTypeLib() {
    SysString path;
    ComPtr<ITypeLib> library;
    if (FAILED(LoadModuleTypeLib(path.Put(), library.Put())))
        return;
    TypeLibAttributes attr;
    if (FAILED(attr.Fetch(library.Get())))
        return;
    // The function is looked up at run time, and the step is passed over if it cannot be found.
    if (const LoadedLibrary oleaut{"oleaut32.dll"}) {
        using UnregisterFn = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);
        if (auto unregister = ProcAs<UnregisterFn>(oleaut.Get(), "UnRegisterTypeLib"))
            unregister(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                       attr->syskind);
    }
}

HRESULT ModuleRegisterServer() {
    const SysString name(LoadResourceString(IDS_DISPLAY_NAME));
    HRESULT hr = DMORegister(name.Get(), ids::CLSID_Lumisect, ids::DMOCATEGORY_VIDEO_EFFECT, 0, 1,
                             &kRegisteredPair, 1, &kRegisteredPair);
    if (FAILED(hr))
        return hr;
    bool failed = false;
    // A null clsid ends the table, and a null table is skipped. The flag ends the loop on a
    // failure, so hr still holds that error when the later steps test it.
    for (ObjectMapEntry* e = Module().objectMap; e && e->clsid && !failed; ++e) {
        if (SkippedBySelfRegistration(*e))
            continue;
        hr = e->updateRegistry(TRUE);
        if (SUCCEEDED(hr))
            hr = RegisterCategories(*e->clsid, e->getCategoryMap ? e->getCategoryMap() : nullptr,
                                    TRUE);
        failed = FAILED(hr);
    }
    if (!failed)
        hr = RegisterModuleTypeLib();
#if defined(_WIN32)
    if (SUCCEEDED(hr))
        hr = RegisterTransform(name.Get());
#endif
    return hr;
}

HRESULT ModuleUnregisterServer() {
    // A failure here is returned at once, before the scripts, categories and type library are
    // touched.
    const HRESULT hr = DMOUnregister(ids::CLSID_Lumisect, ids::DMOCATEGORY_VIDEO_EFFECT);
    if (FAILED(hr))
        return hr;
    for (ObjectMapEntry* e = Module().objectMap; e && e->clsid; ++e) {
        if (SkippedBySelfRegistration(*e))
            continue;
        // Neither result is checked, so a key or category that cannot be removed does not stop the
        // rest of the cleanup.
        e->updateRegistry(FALSE);
        RegisterCategories(*e->clsid, e->getCategoryMap ? e->getCategoryMap() : nullptr, FALSE);
    }
    UnregisterModuleTypeLib();
#if defined(_WIN32)
    UnregisterTransform();
#endif
    return S_OK;
}

} // namespace lumisect
