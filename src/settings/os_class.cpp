#include "settings/os_class.h"

namespace lumisect {

OsClass GetOsClass() { return 0; }

} // namespace lumisect
