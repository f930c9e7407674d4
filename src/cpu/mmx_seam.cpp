#include "cpu/mmx_seam.h"

#include <atomic>

namespace lumisect {
namespace {

bool DefaultMmxProbe() {
    // Until the processor probe answers, objects use the plain kernels.
    return false;
}

std::atomic<MmxProbeFn> g_probe{nullptr};

} // namespace

MmxProbeFn SetMmxProbe(MmxProbeFn probe) { return g_probe.exchange(probe); }

bool ProbeMmx() {
    const MmxProbeFn probe = g_probe.load();
    return probe ? probe() : DefaultMmxProbe();
}

} // namespace lumisect
