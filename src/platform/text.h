// Text conversion between the 8-bit system code page and UTF-16, and GUIDs in
// registry form. Natively the system code page is UTF-8.
#pragma once

#include "platform/com.h"

#include <string_view>

#if !defined(_WIN32)
#define CP_ACP 0
#define CP_UTF8 65001

extern "C" {
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst,
                        int dstLength);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst,
                        int dstLength, LPCSTR defaultChar, BOOL* usedDefaultChar);
LPSTR CharNextA(LPCSTR p);
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int max);
}
#endif

namespace lumisect {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case; `out` holds 39.
void GuidToString(const GUID& guid, char out[39]);

// The reverse, in either case: the braced form, or the bare one without the
// braces (as the DMO registry names its keys). False for any other text.
bool GuidFromString(std::string_view text, GUID* guid);
bool GuidFromBareString(std::string_view text, GUID* guid);

} // namespace lumisect
