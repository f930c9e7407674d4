// The vector level of the machine the tests run on, and the reason a test of
// a level must be skipped here (empty when it can run).
#pragma once

#include "cpu/vector_level.h"
#include "effect/kernels.h"

#include <string>

namespace lumisect::testing {

inline VectorLevel MachineVectorLevel() {
    SystemCpuEnvironment system;
    return ReadVectorSupport(system).level; // not lowered by any setting
}

inline std::string WhyLevelCannotRun(VectorLevel level) {
    if (KernelsForLevel(level).level != level)
        return std::string("this build has no ") + VectorLevelName(level) + " kernels";
    const VectorLevel machine = MachineVectorLevel();
    if (level > machine)
        return std::string("this processor or system lacks ") + VectorLevelName(level) +
               " (it offers " + VectorLevelName(machine) + ")";
    return {};
}

} // namespace lumisect::testing
