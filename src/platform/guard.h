// Runs a short piece of code that may raise a processor exception (an
// illegal instruction, an access violation) and survives it.
#pragma once

namespace lumisect {

// The guarded code: a leaf function that owns no resources, because a fault
// abandons it at the faulting instruction.
using GuardedFn = void (*)(void* context);

// While a guard exists, faults raised inside Run on the thread that made it
// end that call instead of the process. Faults on other threads go to
// whatever handled them before. One guard exists at a time in the process;
// a second thread making one waits. The previous handlers are back once the
// guard is gone.
class FaultGuard {
public:
    FaultGuard();
    ~FaultGuard();
    FaultGuard(const FaultGuard&) = delete;
    FaultGuard& operator=(const FaultGuard&) = delete;

    // True when fn returned, false when it faulted. Must be called on the
    // thread that made the guard; fn must not run guarded code itself.
    bool Run(GuardedFn fn, void* context);
};

} // namespace lumisect
