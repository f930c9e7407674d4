#include "server/module.h"

#include "effect/guids.h"
#include "platform/com_ptr.h"
#include "platform/library.h"
#include "platform/published_ids.h"
#include "server/class_factory.h"
#include "server/object_forms.h"
#include "server/registration.h"
#include "server/transform_view.h"

#include <utility>

namespace lumisect {
namespace {

constexpr CategoryMapEntry kLumisectCategories[] = {
    {CATEGORY_IMPLEMENTED, &ids::CATID_LumisectEffect},
    {CATEGORY_END, nullptr},
};

// The map calls these hooks for every class; this class has no description
// (so self-registration includes it) and no work at load or unload.
const char* NoDescription() {
    return nullptr;
}
const CategoryMapEntry* LumisectCategories() {
    return kLumisectCategories;
}
void NoClassInit(bool) {}

#if defined(_WIN32)
// The Media Foundation class registers on its own, after the DMO: a class
// with a description is left out of self-registration's walk.
const char* TransformDescription() {
    return "Lumisect Transform Class";
}
const CategoryMapEntry* NoCategories() {
    return nullptr;
}
#endif

ObjectMapEntry g_objectMap[] = {
    {&ids::CLSID_Lumisect, UpdateRegistryFromScript, CreateClassObject, CreateEffectInstance,
     nullptr, NoDescription, LumisectCategories, NoClassInit},
#if defined(_WIN32)
    {&CLSID_LumisectTransform, RegisterTransformClass, CreateClassObject, CreateEffectInstance,
     nullptr, TransformDescription, NoCategories, NoClassInit},
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

ModuleState g_module = {};

} // namespace

ModuleState& Module() {
    return g_module;
}

void LockModule() {
    InterlockedIncrement(&g_module.lockCount);
}
void UnlockModule() {
    InterlockedDecrement(&g_module.lockCount);
}

BOOL ModuleMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == MODULE_ATTACH) {
        g_module.instance = instance;
        g_module.objectMap = g_objectMap;
        g_module.lockCount = 0;
        InitializeCriticalSection(&g_module.objectMapLock);
        for (ObjectMapEntry* e = g_module.objectMap; e->clsid; ++e)
            e->classInit(true);
        DisableThreadLibraryCalls(instance);
    } else if (reason == MODULE_DETACH) {
        for (ObjectMapEntry* e = g_module.objectMap; e && e->clsid; ++e) {
            // The entry's own reference goes with the entry's pointer.
            ComPtr<IUnknown>(std::exchange(e->classObject, nullptr)).Reset();
            e->classInit(false);
        }
        DeleteCriticalSection(&g_module.objectMapLock);
    }
    return TRUE;
}

HRESULT ModuleCanUnloadNow() {
    return g_module.lockCount == 0 ? S_OK : S_FALSE;
}

HRESULT ModuleGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    HRESULT hr = S_OK;
    ObjectMapEntry* entry = g_module.objectMap;
    while (entry && entry->clsid &&
           !(entry->createClassObject && GuidEquals(*entry->clsid, rclsid)))
        ++entry;
    if (!entry || !entry->clsid)
        return CLASS_E_CLASSNOTAVAILABLE;

    // Check, lock, check again: two first callers make one class object.
    if (!__atomic_load_n(&entry->classObject, __ATOMIC_ACQUIRE)) {
        LockGuard guard(g_module.objectMapLock);
        if (!entry->classObject) {
            IUnknown* made = nullptr;
            hr = entry->createClassObject(entry->createInstance, ids::IID_IUnknown,
                                          reinterpret_cast<void**>(&made));
            __atomic_store_n(&entry->classObject, made, __ATOMIC_RELEASE);
        }
    }
    if (IUnknown* classObject = __atomic_load_n(&entry->classObject, __ATOMIC_ACQUIRE))
        hr = classObject->QueryInterface(riid, ppv);
    if (!*ppv && hr == S_OK)
        hr = CLASS_E_CLASSNOTAVAILABLE;
    return hr;
}

} // namespace lumisect
