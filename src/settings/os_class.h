// The running system reduced to one small class number.
#pragma once

#include "platform/com.h"

namespace lumisect {

// The numbers are the classes' own and are kept as they are; 7 and 8 are
// never produced.
enum class OsClass : int {
    Unrecognised = 0,
    Win32s = 1,
    Windows95 = 2,
    Windows98 = 3,
    Nt3 = 4,
    Nt4 = 5,
    Windows2000 = 6,
    WindowsMe = 9,
    XpOrLater = 10, // NT 5.1 and every later NT
};

// The rules that branch on the class, side by side: the effect's settings key
// and the product-wide values under the root disagree on NT 4.

// The settings key lives in HKEY_LOCAL_MACHINE: the Windows 95 family.
constexpr bool KeepsSettingsMachineWide(OsClass os) {
    return os == OsClass::Windows95 || os == OsClass::Windows98 || os == OsClass::WindowsMe;
}

// The settings key lives in HKEY_CURRENT_USER, seeded from and falling back to
// the machine-wide key: NT 4 and later.
constexpr bool KeepsSettingsPerUser(OsClass os) {
    return os == OsClass::Nt4 || os == OsClass::Windows2000 || os == OsClass::XpOrLater;
}

// Product-wide values are asked of HKEY_CURRENT_USER before HKEY_LOCAL_MACHINE:
// Windows 2000 and later only, so NT 4 reads them machine-wide although its
// settings key is per user.
constexpr bool ReadsProductValuesPerUserFirst(OsClass os) {
    return os == OsClass::Windows2000 || os == OsClass::XpOrLater;
}

// The system is asked whether it supports the vector instructions the
// processor reports: XP and later.
constexpr bool ChecksOsProcessorSupport(OsClass os) {
    return os == OsClass::XpOrLater;
}

// The class of a version query's answer; `queried` false when the query
// failed.
OsClass ClassifyOs(bool queried, DWORD platformId, DWORD major, DWORD minor);

// Asks the system each time; nothing is cached.
OsClass GetOsClass();

} // namespace lumisect
