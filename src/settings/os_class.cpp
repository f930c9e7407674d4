#include "settings/os_class.h"

#include "platform/version.h"

namespace lumisect {

OsClass ClassifyOs(bool queried, DWORD platformId, DWORD major, DWORD minor) {
    if (!queried)
        return 0;
    switch (platformId) {
    case 0:
        return 1;
    case 1:
        return minor == 0 ? 2 : minor <= 10 ? 3 : 9;
    case 2:
        if (major == 3)
            return 4;
        if (major == 4)
            return 5;
        if (major == 5)
            return minor == 0 ? 6 : 10;
        return major >= 6 ? 10 : 0;
    default:
        return 0;
    }
}

OsClass GetOsClass() {
    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    static_assert(sizeof(OSVERSIONINFOA) == 148);
    const bool queried = GetVersionExA(&info) != FALSE;
    return ClassifyOs(queried, info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion);
}

} // namespace lumisect
