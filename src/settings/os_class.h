// The running system reduced to one small class number.
#pragma once

namespace lumisect {

using OsClass = int;

// Asks the system each time; nothing is cached.
OsClass GetOsClass();

} // namespace lumisect
