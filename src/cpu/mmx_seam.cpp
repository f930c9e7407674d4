#include "cpu/mmx_seam.h"

#include "cpu/cpu_probe.h"

#include <atomic>
#include <new>

namespace lumisect {
namespace {

// Without a probe (no memory, or a failure inside it) the plain kernels are
// the safe choice.
bool DefaultMmxProbe() {
    try {
        CpuProbe* probe = new (std::nothrow) CpuProbe();
        if (!probe)
            return false;
        const bool hasMmx = (probe->features & CPU_MMX) != 0;
        delete probe;
        return hasMmx;
    } catch (...) {
        return false;
    }
}

std::atomic<MmxProbeFn> g_probe{nullptr};

} // namespace

MmxProbeFn SetMmxProbe(MmxProbeFn probe) {
    return g_probe.exchange(probe);
}

bool ProbeMmx() {
    const MmxProbeFn probe = g_probe.load();
    return probe ? probe() : DefaultMmxProbe();
}

} // namespace lumisect
