#include "support/alloc_failure.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace lumisect::testing {
namespace {

std::atomic<int> g_countdown{0};
std::atomic<Allocation> g_kind{Allocation::Nothrow};

bool ShouldFail(Allocation kind) {
    if (g_kind.load() != kind)
        return false;
    int n = g_countdown.load();
    while (n > 0) {
        if (g_countdown.compare_exchange_weak(n, n - 1))
            return n == 1;
    }
    return false;
}

} // namespace

void FailAllocation(Allocation kind, int n) {
    g_countdown.store(0);
    g_kind.store(kind);
    g_countdown.store(n);
}

bool AllocationFailurePending() {
    return g_countdown.load() > 0;
}

} // namespace lumisect::testing

// Every form of the ordinary new and delete takes its memory from malloc and
// gives it back with free, so that what any of them allocates any other may
// free (and a sanitizer sees one kind of allocation throughout). The aligned
// forms are left as they are: they pair among themselves.
namespace {

void* Allocate(std::size_t size) noexcept {
    return std::malloc(size ? size : 1);
}

void* AllocateOrThrow(std::size_t size) {
    if (lumisect::testing::ShouldFail(lumisect::testing::Allocation::Throwing))
        throw std::bad_alloc();
    for (;;) {
        if (void* p = Allocate(size))
            return p;
        const std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void* AllocateOrNull(std::size_t size) noexcept {
    if (lumisect::testing::ShouldFail(lumisect::testing::Allocation::Nothrow))
        return nullptr;
    return Allocate(size);
}

} // namespace

void* operator new(std::size_t size) {
    return AllocateOrThrow(size);
}
void* operator new[](std::size_t size) {
    return AllocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size);
}

void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
