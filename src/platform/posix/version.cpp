/*
 * Answers the Windows version query with NT 10.0, build 0, unless the environment variable
 * LUMISECT_WINDOWS_VERSION holds another version that parses.
 */
#include "platform/version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// "<platform id>.<major>.<minor>", three decimal numbers and nothing else.
bool ParseVersion(const char* text, DWORD out[3]) {
    unsigned long v[3];
    int used = 0;
    // %n records where the scan stopped, so trailing text as in 2.5.1x is refused.
    if (std::sscanf(text, "%lu.%lu.%lu%n", &v[0], &v[1], &v[2], &used) != 3 || text[used] != '\0' ||
        !std::strchr("0123456789", text[0]))
        return false;
    for (int i = 0; i < 3; ++i) {
        if (v[i] > 0xFFFFFFFFul)
            return false;
        out[i] = static_cast<DWORD>(v[i]);
    }
    return true;
}

} // namespace

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA))
        return FALSE;
    DWORD v[3] = {VER_PLATFORM_WIN32_NT, 10, 0};
    const char* chosen = std::getenv("LUMISECT_WINDOWS_VERSION");
    // Kept apart from v because ParseVersion may fill some elements before it fails; the default
    // then stays whole.
    DWORD parsed[3];
    if (chosen && ParseVersion(chosen, parsed))
        std::memcpy(v, parsed, sizeof v);
    info->dwPlatformId = v[0];
    info->dwMajorVersion = v[1];
    info->dwMinorVersion = v[2];
    info->dwBuildNumber = 0;
    info->szCSDVersion[0] = '\0';
    return TRUE;
}
