// Self-registration: the DMO entry, the class keys from registry script 101,
// the component categories and the type library.
#pragma once

#include "platform/automation.h"
#include "platform/categories.h"
#include "server/module.h"

#include <string_view>

namespace lumisect {

inline constexpr UINT IDR_LUMISECT_SCRIPT = 101;
inline constexpr UINT IDS_DISPLAY_NAME = 102;

// A wide system string (free with SysFreeString), or none when the string
// table has no such entry.
BSTR LoadResourceString(UINT id);

// Runs a registry script with the module file's path as "Module".
HRESULT RunModuleScript(std::string_view script, BOOL doRegister);

// Runs registry script 101 of the module file, registering or unregistering.
HRESULT UpdateRegistryFromScript(BOOL doRegister);

#if defined(_WIN32)
// The Media Foundation transform class: its class key (both threading
// models), then its entry in the video-effect category under the DMO's
// display name. Without Media Foundation there is nothing to register and
// the result is S_OK; otherwise a failure of either step is returned.
HRESULT RegisterTransformClass(BOOL doRegister);
HRESULT RegisterTransform(const WCHAR* displayName);
// Both removed again; results are dropped.
void UnregisterTransform();
#endif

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
