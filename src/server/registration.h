// Self-registration: the DMO entry, the class keys from registry script 101,
// the component categories and the type library.
#pragma once

#include "platform/automation.h"
#include "platform/categories.h"
#include "server/module.h"

namespace lumisect {

inline constexpr UINT IDR_LUMISECT_SCRIPT = 101;
inline constexpr UINT IDS_DISPLAY_NAME = 102;

// A wide system string (free with SysFreeString), or none when the string
// table has no such entry.
BSTR LoadResourceString(UINT id);

// Runs registry script 101 of the module file, registering or unregistering.
HRESULT UpdateRegistryFromScript(BOOL doRegister);

HRESULT RegisterCategories(REFCLSID clsid, const CategoryMapEntry* table, BOOL doRegister);

HRESULT LoadModuleTypeLib(BSTR* path, ITypeLib** library);
HRESULT RegisterModuleTypeLib();
void UnregisterModuleTypeLib();

// Characters of the directory part of a path, its last separator ('\', '/'
// or ':') included; 0 when it has none.
UINT HelpDirLength(const WCHAR* path);

// Seam for the component category manager; nullptr restores the system's.
using CategoryManagerFn = HRESULT (*)(ICatRegister** manager);
CategoryManagerFn SetCategoryManagerFactory(CategoryManagerFn factory);

} // namespace lumisect
