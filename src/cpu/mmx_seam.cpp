#include "cpu/mmx_seam.h"

#include "cpu/cpu_probe.h"
#include "platform/abi_edge.h"

#include <atomic>
#include <memory>
#include <new>

namespace lumisect {
namespace {

// Without a probe (no memory, or a failure inside it) the plain kernels are
// the safe choice. The probe lives on the heap, made and gone within the one
// constructor, as objects have always made it; the owner only frees it.
bool DefaultMmxProbe() {
    bool hasMmx = false;
    RunWithoutThrowing([&hasMmx] {
        const std::unique_ptr<CpuProbe> probe(new (std::nothrow) CpuProbe());
        hasMmx = probe && (probe->features & CPU_MMX) != 0;
    });
    return hasMmx;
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
