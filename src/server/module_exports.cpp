// The module's exported functions, and nothing else: each forwards to the
// server, and no exception gets past them. The win32 build exports them
// through Lumisect.def; natively they are the library's only symbols besides
// the task allocator.
#include "platform/abi_edge.h"
#include "platform/library.h"
#include "server/module.h"

#if defined(_WIN32)
#define LSX_EXPORT
#else
#define LSX_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

LSX_EXPORT HRESULT WINAPI DllCanUnloadNow() {
    return lumisect::ModuleCanUnloadNow();
}

LSX_EXPORT HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return lumisect::ResultFromException(
        [&] { return lumisect::ModuleGetClassObject(rclsid, riid, ppv); });
}

LSX_EXPORT HRESULT WINAPI DllRegisterServer() {
    return lumisect::ResultFromException(lumisect::ModuleRegisterServer);
}

LSX_EXPORT HRESULT WINAPI DllUnregisterServer() {
    return lumisect::ResultFromException(lumisect::ModuleUnregisterServer);
}

#if defined(_WIN32)
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
    return lumisect::ModuleMain(instance, reason, reserved);
}
#endif
}

#if !defined(_WIN32)
// Loading and unloading the shared object stand for the process attach and
// detach of a DLL; the handle is the library's own load address.
namespace {

__attribute__((constructor)) void ModuleAttach() {
    lumisect::ModuleMain(
        lumisect::platform::ModuleFromAddress(reinterpret_cast<const void*>(&ModuleAttach)),
        lumisect::MODULE_ATTACH, nullptr);
}

__attribute__((destructor)) void ModuleDetach() {
    lumisect::ModuleMain(lumisect::Module().instance, lumisect::MODULE_DETACH, nullptr);
}

} // namespace
#endif
