#include "support/alloc_failure.h"

#include <atomic>
#include <new>

namespace lumisect::testing {
namespace {
std::atomic<int> g_countdown{0};

bool ShouldFail() {
    int n = g_countdown.load();
    while (n > 0) {
        if (g_countdown.compare_exchange_weak(n, n - 1))
            return n == 1;
    }
    return false;
}
} // namespace

void FailNothrowAllocation(int n) {
    g_countdown.store(n);
}
bool NothrowFailurePending() {
    return g_countdown.load() > 0;
}

} // namespace lumisect::testing

// The replacements take their memory from the ordinary operator new, so that
// the ordinary delete (and a sanitizer's bookkeeping) matches.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (lumisect::testing::ShouldFail())
        return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (lumisect::testing::ShouldFail())
        return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}
