// What one effect object costs to make and destroy, with the processor probe
// it runs, against the same object with the probe's answer given.
#include "cpu/cpu_probe.h"
#include "cpu/mmx_seam.h"
#include "effect/lumisect.h"

#include <benchmark/benchmark.h>

namespace {

using namespace lumisect;

class BenchEffect final : public Lumisect {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

void CreateAndDestroy(benchmark::State& state) {
    for (auto _ : state) {
        auto* effect = new BenchEffect();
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
