// What one effect object costs to make and destroy, with the processor probe
// it runs, against the same object with the probe's answer given.
#include "cpu/cpu_probe.h"
#include "cpu/mmx_seam.h"
#include "effect/lumisect.h"
#include "support/test_effect.h"

#include <benchmark/benchmark.h>

namespace {

using namespace lumisect;

void CreateAndDestroy(benchmark::State& state) {
    for (auto _ : state) {
        auto* effect = new testing::TestEffect();
        benchmark::DoNotOptimize(effect);
        delete effect;
    }
}

void BM_EffectCreateDestroy(benchmark::State& state) {
    SetMmxProbe(nullptr);
    CreateAndDestroy(state);
}
BENCHMARK(BM_EffectCreateDestroy);

// Baseline: the kernel choice answered without a probe.
void BM_EffectCreateDestroyNoProbe(benchmark::State& state) {
    const MmxProbeFn previous = SetMmxProbe(+[] { return true; });
    CreateAndDestroy(state);
    SetMmxProbe(previous);
}
BENCHMARK(BM_EffectCreateDestroyNoProbe);

void BM_CpuProbe(benchmark::State& state) {
    for (auto _ : state) {
        auto* probe = new CpuProbe();
        benchmark::DoNotOptimize(probe->features);
        delete probe;
    }
}
BENCHMARK(BM_CpuProbe);

} // namespace
