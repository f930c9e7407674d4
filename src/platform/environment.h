// The process environment with the Windows result convention.
#pragma once

#include "platform/com.h"

#if !defined(_WIN32)
// The length copied (without the terminator) when the value fits `size`
// characters with its terminator; otherwise the size needed, terminator
// included, and the buffer is left alone. 0 for a variable that is absent or
// empty.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
#endif
