// ProcessBuffer over whole YUY2 frames, both kernels, beside memcpy of the
// same frame: report kernel throughput as a ratio of memcpy's.
#include "support/test_effect.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct FrameSize {
    LONG width;
    LONG height;
};
constexpr FrameSize kSizes[] = {{720, 480}, {1920, 1080}, {3840, 2160}};

std::unique_ptr<lumisect::testing::TestEffect> MakeEffect(bool mmx, LONG width, LONG height,
                                                          LONG scale) {
    auto e = lumisect::testing::MakeEffect(mmx);
    lumisect::testing::SetIntensity(*e, 100);
    lumisect::testing::GiveYuy2Geometry(*e, width, height);
    lumisect::testing::SetScale(*e, scale);
    return e;
}

std::vector<BYTE> Frame(std::size_t bytes) {
    std::vector<BYTE> v(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        v[i] = static_cast<BYTE>(i * 2654435761u >> 13);
    return v;
}

void BM_Memcpy(benchmark::State& state) {
    const FrameSize size = kSizes[state.range(0)];
    const std::size_t bytes = std::size_t(size.width) * size.height * 2;
    auto src = Frame(bytes);
    std::vector<BYTE> dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}

void BM_ProcessBuffer(benchmark::State& state) {
    const FrameSize size = kSizes[state.range(0)];
    const bool mmx = state.range(1) != 0;
    const LONG scale = static_cast<LONG>(state.range(2));
    auto effect = MakeEffect(mmx, size.width, size.height, scale);
    const DWORD bytes = DWORD(size.width) * size.height * 2;
    auto src = Frame(bytes);
    std::vector<BYTE> dst(bytes);
    for (auto _ : state) {
        effect->ProcessBuffer(dst.data(), src.data(), &bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height) +
                   (mmx ? " lift" : " mask") + " scale " + std::to_string(scale) + " " +
                   effect->VectorKernels().name);
}

BENCHMARK(BM_Memcpy)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessBuffer)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {100, 50}})
    ->Unit(benchmark::kMicrosecond);

} // namespace
