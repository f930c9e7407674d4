// Makes one of the next allocations fail, so that tests can reach the
// out-of-memory paths: of code that allocates with new (std::nothrow), which
// then gets null, and of code that allocates the ordinary way (containers,
// strings, plain new), which then gets std::bad_alloc thrown at it. The test
// program replaces the global operator new and delete for this.
#pragma once

namespace lumisect::testing {

enum class Allocation { Nothrow, Throwing };

// The n-th allocation of that kind from now (1 = the next) fails; 0 disarms.
// One failure is armed at a time, of one kind; the other kind is untouched.
void FailAllocation(Allocation kind, int n);

// True while an armed failure has not been reached yet.
bool AllocationFailurePending();

class ScopedAllocationFailure {
public:
    explicit ScopedAllocationFailure(int n, Allocation kind = Allocation::Nothrow) {
        FailAllocation(kind, n);
    }
    ~ScopedAllocationFailure() { FailAllocation(Allocation::Nothrow, 0); }
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

} // namespace lumisect::testing
