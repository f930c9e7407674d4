// Registry operations built from the basic calls, for both builds.
#pragma once

#include "platform/registry.h"

#if defined(_WIN32)
#include "platform/com.h"
#endif

#include <string>
#include <vector>

namespace lumisect {

// Deletes `subKey` of `parent` with everything below it. A key that does not
// exist counts as deleted.
LSTATUS DeleteKeyTree(HKEY parent, const char* subKey);

// Deletes `subKey` of `parent` if it has neither subkeys nor values.
LSTATUS DeleteKeyIfEmpty(HKEY parent, const char* subKey);

// The names of the subkeys of `subKey` of `parent`; none when it cannot be
// opened.
std::vector<std::string> SubkeyNames(HKEY parent, const char* subKey);

// Creates (or opens) a key and sets its default value to `text`, if given.
LSTATUS WriteKey(HKEY parent, const char* subKey, const char* text);

} // namespace lumisect
