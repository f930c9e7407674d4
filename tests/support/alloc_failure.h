// Makes one of the next nothrow allocations fail, so that tests can reach the
// out-of-memory paths of code that allocates with new (std::nothrow).
#pragma once

namespace lumisect::testing {

// The n-th nothrow allocation from now (1 = the next) returns null; 0 disarms.
void FailNothrowAllocation(int n);

// True while an armed failure has not been reached yet.
bool NothrowFailurePending();

class ScopedAllocationFailure {
public:
    explicit ScopedAllocationFailure(int n) { FailNothrowAllocation(n); }
    ~ScopedAllocationFailure() { FailNothrowAllocation(0); }
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

} // namespace lumisect::testing
