// The module's resources: the string table and typed binary resources.
// Natively they are compiled into the library from the same source files as
// the DLL's resources, so any module handle finds them.
#pragma once

#include "platform/com.h"

#if !defined(_WIN32)
typedef struct HRSRC__* HRSRC;
typedef void* HGLOBAL;

#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)

extern "C" {
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax);
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
}

namespace lumisect::platform {

// Filled by the generated resource source of the module.
struct EmbeddedResource {
    const char* type;
    UINT id;
    const BYTE* data;
    DWORD size;
};
struct EmbeddedString {
    UINT id;
    const char* text;
};
extern const EmbeddedResource kEmbeddedResources[];
extern const int kEmbeddedResourceCount;
extern const EmbeddedString kEmbeddedStrings[];
extern const int kEmbeddedStringCount;

} // namespace lumisect::platform
#endif
