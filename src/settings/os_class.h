// The running system reduced to one small class number.
#pragma once

#include "platform/com.h"

namespace lumisect {

using OsClass = int;

// The class of a version query's answer; `queried` false when the query
// failed. 0 unrecognised, 1 Win32s, 2 Windows 95, 3 Windows 98, 9 Windows Me,
// 4 NT 3, 5 NT 4, 6 Windows 2000, 10 XP and later.
OsClass ClassifyOs(bool queried, DWORD platformId, DWORD major, DWORD minor);

// Asks the system each time; nothing is cached.
OsClass GetOsClass();

} // namespace lumisect
