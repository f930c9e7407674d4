// The effect module as a host sees it: a shared object opened with dlopen and
// used only through its exports and the interfaces they hand out.
#pragma once

#include "platform/com_ptr.h"

#include <filesystem>
#include <string>
#include <vector>

namespace lumisect::host {

// The directory of the running program; empty when the system does not tell.
std::filesystem::path ExecutableDir();

// The library directory of an installation that holds the running program
// (<prefix>/<libdir>, found from <prefix>/<bindir>); empty when unknown.
std::filesystem::path InstalledLibDir();

// Where to look for the module: an explicit path wins, then LUMISECT_MODULE,
// then the first of `candidates` that is a file. Throws ToolError saying
// where it looked (`where`) and how to name the module (`how`).
std::string FindModule(const std::string& explicitPath,
                       const std::vector<std::filesystem::path>& candidates,
                       const std::string& where, const std::string& how);

// The same for a program: the places relative to it (build tree and install).
std::string FindModule(const std::string& explicitPath);

class EffectModule {
public:
    // Throws ToolError when the file cannot be opened or lacks the exports.
    explicit EffectModule(const std::string& path);
    EffectModule(const EffectModule&) = delete;
    EffectModule& operator=(const EffectModule&) = delete;
    ~EffectModule();

    const std::string& Path() const { return m_path; }

    // A new effect object through the class object, as IUnknown.
    ComPtr<IUnknown> CreateEffect() const;

    // Frees memory the module handed out (media type format blocks).
    void FreeTaskMemory(void* p) const;

    HRESULT Register() const;
    HRESULT Unregister() const;

    // A symbol of the module, or nullptr.
    void* Symbol(const char* name) const;

private:
    using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
    using VoidHrFn = HRESULT (*)();
    using FreeFn = void (*)(void*);

    std::string m_path;
    void* m_handle = nullptr;
    GetClassObjectFn m_getClassObject = nullptr;
    VoidHrFn m_canUnloadNow = nullptr;
    VoidHrFn m_register = nullptr;
    VoidHrFn m_unregister = nullptr;
    FreeFn m_taskMemFree = nullptr;
};

} // namespace lumisect::host
