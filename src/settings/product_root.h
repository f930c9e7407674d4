// The host product's registry root and the values directly under it.
#pragma once

#include "platform/com.h"

namespace lumisect {

// The product's components are numbered 0 to kLastComponent; the effect is
// component 4, and its root is also where the product-wide values live.
inline constexpr int kLastComponent = 4;
inline constexpr int kEffectComponent = 4;

// The root path for component `index`: the environment override
// "__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_<index>" when set and not empty,
// else, with `allowDefault`, "Software\Quorvane\Tovrin5". Once
// ReadProductDword has settled on an override, that one answers for every
// index. 0 when the root path was copied; its length when that exceeds
// `capacity` (characters without the terminator; nothing copied); -1 for an
// index outside 0..kLastComponent or when there is no override and
// `allowDefault` is false.
int GetProductRootPath(int index, char* buffer, int capacity, bool allowDefault);

// A 32-bit value directly under the effect component's root key, or
// `defaultValue`. The user's hive is asked before the machine-wide one where
// ReadsProductValuesPerUserFirst says so (Windows 2000 on), unless
// `machineOnly`. A value shorter than 4 bytes gives its bytes with the
// missing high bytes 0.
DWORD ReadProductDword(const char* name, DWORD defaultValue, bool machineOnly);

// Tests only: forgets the settled root, as at load. Not safe against
// concurrent readers.
void ResetProductRootCacheForTesting();

} // namespace lumisect
