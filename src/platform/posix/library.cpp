#include "platform/library.h"

#include "platform/automation.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

namespace lumisect::platform {
namespace {

struct BuiltinFunction {
    const char* name;
    FARPROC function;
};

template <typename Fn> FARPROC Generic(Fn* fn) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(fn));
}

// System libraries whose functions the platform layer provides itself.
const BuiltinFunction kOleAut32[] = {
    {"LoadTypeLib", Generic(&LoadTypeLib)},
    {"RegisterTypeLib", Generic(&RegisterTypeLib)},
    {"UnRegisterTypeLib", Generic(&UnRegisterTypeLib)},
    {"SysAllocString", Generic(&SysAllocString)},
    {"SysFreeString", Generic(&SysFreeString)},
};

struct BuiltinLibrary {
    const char* name;
    const BuiltinFunction* functions;
    int count;
};

constexpr BuiltinLibrary g_builtins[] = {
    {"oleaut32.dll", kOleAut32, sizeof(kOleAut32) / sizeof(kOleAut32[0])},
};
constexpr int g_builtinCount = sizeof(g_builtins) / sizeof(g_builtins[0]);

// Built-in libraries get handles that no shared object can have: small odd
// numbers below the first page.
HMODULE BuiltinHandle(int index) {
    return reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(2 * index + 1));
}

const BuiltinLibrary* BuiltinFromHandle(HMODULE module) {
    const auto value = reinterpret_cast<ULONG_PTR>(module);
    if ((value & 1) == 0 || value >= 2 * g_builtinCount)
        return nullptr;
    return &g_builtins[value / 2];
}

// The dlopen handle of a loaded object, with one extra reference the caller
// gives back with dlclose.
void* OpenLoaded(HMODULE module, Dl_info* info) {
    if (!dladdr(module, info) || !info->dli_fname)
        return nullptr;
    return dlopen(info->dli_fname, RTLD_NOLOAD | RTLD_LAZY);
}

} // namespace

HMODULE ModuleFromAddress(const void* address) {
    Dl_info info;
    if (!dladdr(address, &info))
        return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

} // namespace lumisect::platform

using namespace lumisect::platform;

extern "C" {

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    if (!fileName || size == 0)
        return 0;
    char path[PATH_MAX];
    if (!module) {
        const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
        if (n <= 0)
            return 0;
        path[n] = '\0';
    } else {
        Dl_info info;
        if (BuiltinFromHandle(module) || !dladdr(module, &info) || !info.dli_fname ||
            info.dli_fbase != static_cast<void*>(module))
            return 0;
        // The full path, as the system gives it on Windows.
        if (!realpath(info.dli_fname, path)) {
            std::strncpy(path, info.dli_fname, sizeof(path) - 1);
            path[sizeof(path) - 1] = '\0';
        }
    }
    const std::size_t length = std::strlen(path);
    if (length >= size) {
        // Cut and terminated; the full size tells the caller it did not fit.
        std::memcpy(fileName, path, size - 1);
        fileName[size - 1] = '\0';
        return size;
    }
    std::memcpy(fileName, path, length + 1);
    return static_cast<DWORD>(length);
}

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (!fileName)
        return nullptr;
    for (int i = 0; i < g_builtinCount; ++i)
        if (strcasecmp(g_builtins[i].name, fileName) == 0)
            return BuiltinHandle(i);
    void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    // The object's dynamic section lies inside it and names its load address;
    // the handle keeps the reference that FreeLibrary gives back.
    struct link_map* map = nullptr;
    Dl_info info;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !dladdr(map->l_ld, &info)) {
        dlclose(handle);
        return nullptr;
    }
    return static_cast<HMODULE>(info.dli_fbase);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (!module || !procName)
        return nullptr;
    if (const BuiltinLibrary* builtin = BuiltinFromHandle(module)) {
        for (int i = 0; i < builtin->count; ++i)
            if (std::strcmp(builtin->functions[i].name, procName) == 0)
                return builtin->functions[i].function;
        return nullptr;
    }
    Dl_info info;
    void* handle = OpenLoaded(module, &info);
    if (!handle)
        return nullptr;
    void* symbol = dlsym(handle, procName);
    dlclose(handle);
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
    if (!module)
        return FALSE;
    if (BuiltinFromHandle(module))
        return TRUE;
    Dl_info info;
    void* handle = OpenLoaded(module, &info);
    if (!handle)
        return FALSE;
    dlclose(handle); // the reference OpenLoaded took
    return dlclose(handle) == 0 ? TRUE : FALSE;
}

BOOL DisableThreadLibraryCalls(HMODULE) {
    // Shared objects get no per-thread notifications to begin with.
    return TRUE;
}
}
