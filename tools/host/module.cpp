/*
 * Finds the effect's shared library, opens it and makes effect objects from it. The path search
 * prefers a path given by the caller, then the environment, then places near the running program.
 * Loading resolves the exports once into function pointers, and the later calls go through those
 * pointers. The class factory and task-memory exports must be present, while the unload and
 * registration exports may be absent.
 */
#include "host/module.h"

#include "host/errors.h"
#include "lumisect/lumisect.hpp"
#include "platform/published_ids.h"

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <system_error>

namespace lumisect::host {

namespace fs = std::filesystem;

// The library directory as seen from the program's, set by the build.
#ifndef LUMISECT_BIN_TO_LIBDIR
#define LUMISECT_BIN_TO_LIBDIR "../lib"
#endif

fs::path ExecutableDir() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

// The join is purely textual: /opt/x/bin with ../lib gives /opt/x/lib. An unknown program
// directory stays empty, because joining it would give a path relative to the current directory.
fs::path InstalledLibDir() {
    const fs::path dir = ExecutableDir();
    return dir.empty() ? dir : (dir / LUMISECT_BIN_TO_LIBDIR).lexically_normal();
}

std::string FindModule(const std::string& explicitPath, const std::vector<fs::path>& candidates,
                       const std::string& where, const std::string& how) {
    // Neither this path nor the environment's is tested here, so a wrong one fails later, in
    // dlopen.
    if (!explicitPath.empty())
        return explicitPath;
    if (const char* env = std::getenv("LUMISECT_MODULE"); env && *env)
        return env;
    for (const fs::path& candidate : candidates) {
        // The error code overload keeps an unreadable candidate from throwing; the search moves on
        // to the next.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec))
            return candidate.string();
    }
    throw ToolError(std::string("cannot find ") + kModuleName + " " + where + "; name it with " +
                    how);
}

std::string FindModule(const std::string& explicitPath) {
    std::vector<fs::path> candidates;
    if (const fs::path dir = ExecutableDir(); !dir.empty()) {
        // build/<preset>/tools/lumisect -> build/<preset>/liblumisect.so;
        // <prefix>/bin/lumisect -> <prefix>/<libdir>/liblumisect.so.
        candidates = {dir.parent_path() / kModuleName, InstalledLibDir() / kModuleName,
                      dir.parent_path() / "lib" / kModuleName,
                      dir.parent_path() / "lib64" / kModuleName, dir / kModuleName};
    }
    return FindModule(explicitPath, candidates, "beside the program",
                      "--module or LUMISECT_MODULE");
}

EffectModule::EffectModule(const std::string& path) : m_path(path) {
    // RTLD_NOW makes unresolved functions fail here instead of at their first call.
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        // dlerror clears its message when read, so it is fetched once and kept.
        const char* why = dlerror();
        throw ToolError("cannot load the effect module " + path + ": " + (why ? why : "unknown"));
    }
    m_getClassObject = reinterpret_cast<GetClassObjectFn>(Symbol("DllGetClassObject"));
    m_canUnloadNow = reinterpret_cast<VoidHrFn>(Symbol("DllCanUnloadNow"));
    m_register = reinterpret_cast<VoidHrFn>(Symbol("DllRegisterServer"));
    m_unregister = reinterpret_cast<VoidHrFn>(Symbol("DllUnregisterServer"));
    m_taskMemFree = reinterpret_cast<FreeFn>(Symbol("CoTaskMemFree"));
    if (!m_getClassObject || !m_taskMemFree) {
        // A constructor that throws gets no destructor call, so the handle is closed by hand.
        dlclose(m_handle);
        throw ToolError(path + " is not an effect module (DllGetClassObject or CoTaskMemFree "
                               "missing)");
    }
}

EffectModule::~EffectModule() {
    // Unload only when the module says nothing of it is still in use.
    if (!m_canUnloadNow || m_canUnloadNow() == S_OK)
        dlclose(m_handle);
}

void* EffectModule::Symbol(const char* name) const {
    return dlsym(m_handle, name);
}

// Both the result and the pointer are checked at each of the two steps, since a success code with
// a null pointer would otherwise be dereferenced.
ComPtr<IUnknown> EffectModule::CreateEffect() const {
    ComPtr<IClassFactory> factory;
    CheckHr(m_getClassObject(ids::CLSID_Lumisect, ids::IID_IClassFactory, factory.PutVoid()),
            "DllGetClassObject");
    if (!factory)
        throw ToolError("DllGetClassObject gave no class object");
    ComPtr<IUnknown> effect;
    CheckHr(factory->CreateInstance(nullptr, ids::IID_IUnknown, effect.PutVoid()),
            "creating the effect object");
    if (!effect)
        throw ToolError("the class object gave no effect object");
    return effect;
}

// The block must go back to the allocator that made it, hence the module's own export.
void EffectModule::FreeTaskMemory(void* p) const {
    m_taskMemFree(p);
}

HRESULT EffectModule::Register() const {
    return m_register ? m_register() : E_NOTIMPL;
}

HRESULT EffectModule::Unregister() const {
    return m_unregister ? m_unregister() : E_NOTIMPL;
}

} // namespace lumisect::host
