// COM basics: fixed-width Windows types, GUID, HRESULT codes, IUnknown,
// IClassFactory, ISpecifyPropertyPages and the task allocator.
// The win32 build takes them from the toolchain's Windows headers; the native
// build from our own definitions with the same binary layout.
#pragma once

#if defined(_WIN32)
#include "platform/win32/windows_support.h"
#define LSX_WIDE(s) L##s
#else
#include "platform/posix/com_types.h"
#define LSX_WIDE(s) u##s
#endif

#include <cstring>

#ifndef CLASS_E_NOAGGREGATION
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#endif
#ifndef CLASS_E_CLASSNOTAVAILABLE
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#endif

namespace lumisect {

// All 16 bytes, whatever the padding rules of the toolchain.
inline bool GuidEquals(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

inline bool IsNullGuid(const GUID& g) {
    static constexpr unsigned char zero[sizeof(GUID)] = {};
    return std::memcmp(&g, zero, sizeof(GUID)) == 0;
}

} // namespace lumisect
