// What the settings page module's parts share: its instance handle and the
// count of what keeps it loaded (live pages, held class objects, server locks).
#pragma once

#include "platform/com.h"

namespace lumisect::page {

HINSTANCE Instance();
void LockModule();
void UnlockModule();

} // namespace lumisect::page
