// Module services: the file name of a loaded module, loading a library by
// name and looking up its functions. Natively a module handle is the load
// address of the shared object, as it is on Windows.
#pragma once

#include "platform/com.h"

#if !defined(_WIN32)
typedef long long (*FARPROC)();

extern "C" {
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
HMODULE LoadLibraryA(LPCSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
BOOL DisableThreadLibraryCalls(HMODULE module);
}

namespace lumisect::platform {

// The handle of the shared object that holds `address`, or none.
HMODULE ModuleFromAddress(const void* address);

} // namespace lumisect::platform
#endif

namespace lumisect {

// A library loaded by name for as long as its holder lives.
class LoadedLibrary {
public:
    explicit LoadedLibrary(LPCSTR fileName) : m_module(LoadLibraryA(fileName)) {}
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary() {
        if (m_module)
            FreeLibrary(m_module);
    }

    HMODULE Get() const { return m_module; }
    explicit operator bool() const { return m_module != nullptr; }

private:
    HMODULE m_module;
};

// A function of a loaded library as its real type (null when missing).
template <typename Fn> Fn ProcAs(HMODULE module, LPCSTR name) {
    // Through the generic function type, which any function pointer may take.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

} // namespace lumisect
