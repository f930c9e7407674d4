// The operating system's version query. The native build reports Windows NT
// 10.0 unless LUMISECT_WINDOWS_VERSION holds "<platform id>.<major>.<minor>"
// (for example "1.4.10"), so that every system class can be exercised.
#pragma once

#include "platform/com.h"

#if !defined(_WIN32)
#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;

// Fails (FALSE) unless dwOSVersionInfoSize is the size of the record.
BOOL GetVersionExA(LPOSVERSIONINFOA info);
#endif
