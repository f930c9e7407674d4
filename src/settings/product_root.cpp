#include "settings/product_root.h"

namespace lumisect {

int GetProductRootPath(int, char*, int, bool) { return -1; }

DWORD ReadProductDword(const char*, DWORD defaultValue, bool) { return defaultValue; }

} // namespace lumisect
