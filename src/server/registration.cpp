#include "server/registration.h"

namespace lumisect {

// Replaced by the registration commit that follows.
HRESULT UpdateRegistryFromScript(BOOL) {
    return E_NOTIMPL;
}
HRESULT ModuleRegisterServer() {
    return E_NOTIMPL;
}
HRESULT ModuleUnregisterServer() {
    return E_NOTIMPL;
}

} // namespace lumisect
