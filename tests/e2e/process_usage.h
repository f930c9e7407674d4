// What a process holds of the system: its open handles and its committed
// private memory. GetProcessHandleCount and PrivateUsage read 0 under Wine,
// so handles are counted in the system's handle table and memory is the
// page-file charge (which Wine takes from the private pages in use).
#pragma once

#include "platform/com.h"

#include <cstdint>

namespace lumisect::e2e {

struct ProcessUsage {
    std::int64_t handles = -1; // -1 when the system would not say
    std::int64_t committedBytes = -1;
};

ProcessUsage CurrentProcessUsage();

} // namespace lumisect::e2e
