/*
 * Gives getenv the Windows calling convention, where 0 means the variable is unset.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <cstring>

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
    const char* value = name ? std::getenv(name) : nullptr;
    if (!value)
        return 0;
    const std::size_t length = std::strlen(value);
    if (length >= 0xFFFFFFFFu)
        return 0;
    // "abc" with size 3 returns 4 and writes nothing.
    if (!buffer || length + 1 > size)
        return static_cast<DWORD>(length + 1);
    std::memcpy(buffer, value, length + 1);
    return static_cast<DWORD>(length);
}
