// The module-wide state of the COM server: the object map with its one class,
// the module lock count, and the entry points the exports forward to.
#pragma once

#include "platform/com.h"
#include "platform/sync.h"

namespace lumisect {

// Creates an object of a class: outer unknown (or none), IID, out pointer.
using InstanceCreator = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

enum : DWORD {
    CATEGORY_END = 0,
    CATEGORY_IMPLEMENTED = 1,
    CATEGORY_REQUIRED = 2, // any kind other than the two above is a required category
};

struct CategoryMapEntry {
    DWORD kind;
    const GUID* catid;
};

struct ObjectMapEntry {
    const CLSID* clsid; // none ends the table
    HRESULT (*updateRegistry)(BOOL doRegister);
    HRESULT (*createClassObject)(InstanceCreator creator, REFIID riid, void** ppv);
    InstanceCreator createInstance;
    IUnknown* classObject; // cached; the entry holds one reference
    const char* (*getDescription)();
    const CategoryMapEntry* (*getCategoryMap)();
    void (*classInit)(bool starting);
};

struct ModuleState {
    HINSTANCE instance;
    ObjectMapEntry* objectMap;
    LONG volatile lockCount;
    CRITICAL_SECTION objectMapLock;
};

ModuleState& Module();

void LockModule();
void UnlockModule();

// What the exported functions DllMain, DllCanUnloadNow, DllGetClassObject,
// DllRegisterServer and DllUnregisterServer do; the exports forward here.
BOOL ModuleMain(HINSTANCE instance, DWORD reason, void* reserved);
HRESULT ModuleCanUnloadNow();
HRESULT ModuleGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT ModuleRegisterServer();
HRESULT ModuleUnregisterServer();

enum : DWORD { MODULE_DETACH = 0, MODULE_ATTACH = 1 };

} // namespace lumisect
