/*
 * Reduces the system's version answer to one class number. GetOsClass makes the query and
 * ClassifyOs, which calls nothing itself, does the mapping, so made-up versions can be passed to
 * it directly.
 */
#include "settings/os_class.h"

#include "platform/version.h"

namespace lumisect {

OsClass ClassifyOs(bool queried, DWORD platformId, DWORD major, DWORD minor) {
    if (!queried)
        return OsClass::Unrecognised;
    switch (platformId) {
    case 0:
        return OsClass::Win32s;
    case 1:
        return minor == 0    ? OsClass::Windows95
               : minor <= 10 ? OsClass::Windows98
                             : OsClass::WindowsMe;
    case 2:
        if (major == 3)
            return OsClass::Nt3;
        if (major == 4)
            return OsClass::Nt4;
        if (major == 5)
            return minor == 0 ? OsClass::Windows2000 : OsClass::XpOrLater;
        // NT 10.0 ends here as XpOrLater; a major version below 3 is Unrecognised.
        return major >= 6 ? OsClass::XpOrLater : OsClass::Unrecognised;
    default:
        return OsClass::Unrecognised;
    }
}

OsClass GetOsClass() {
    OSVERSIONINFOA info = {};
    // GetVersionExA fails unless the structure's size is set beforehand.
    info.dwOSVersionInfoSize = sizeof(info);
    static_assert(sizeof(OSVERSIONINFOA) == 148);
    const bool queried = GetVersionExA(&info) != FALSE;
    return ClassifyOs(queried, info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion);
}

} // namespace lumisect
