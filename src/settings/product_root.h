// The host product's registry root and the values directly under it.
#pragma once

#include "platform/com.h"

namespace lumisect {

// 0 when the root path was copied; its length when that exceeds `capacity`
// (characters without the terminator); -1 for an index outside 0..4 or when
// there is no override and `allowDefault` is false.
int GetProductRootPath(int index, char* buffer, int capacity, bool allowDefault);

// A 32-bit value directly under the root key, or `defaultValue`.
DWORD ReadProductDword(const char* name, DWORD defaultValue, bool machineOnly);

} // namespace lumisect
