// ProcessBuffer and in-place Process over whole YUY2 frames, both kernels,
// Scale 100 and 50, at each vector level the machine has (a level below the
// machine's own is forced and says so), beside memcpy of the same frame:
// report throughput as a ratio of memcpy's from the same run.
#include "cpu/machine_level.h"
#include "support/test_effect.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using lumisect::VectorLevel;

struct FrameSize {
    LONG width;
    LONG height;
};
// Indexed by the first benchmark argument; the ranges 0 to 2 registered at the end must match its
// length.
constexpr FrameSize kSizes[] = {{720, 480}, {1920, 1080}, {3840, 2160}};

std::unique_ptr<lumisect::testing::TestEffect> MakeEffect(bool mmx, VectorLevel level, LONG width,
                                                          LONG height, LONG scale) {
    // The forced level lasts until this function returns, so it covers making and setting up the
    // effect but not the timed loop.
    lumisect::testing::ScopedVectorLevel forced(level);
    auto e = lumisect::testing::MakeEffect(mmx);
    lumisect::testing::SetIntensity(*e, 100);
    lumisect::testing::GiveYuy2Geometry(*e, width, height);
    lumisect::testing::SetScale(*e, scale);
    return e;
}

// Repeatable, varied bytes taken from bits 13 to 20 of the product: byte 1 is 187 and byte 2 is
// 119.
std::vector<BYTE> Frame(std::size_t bytes) {
    std::vector<BYTE> v(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        v[i] = static_cast<BYTE>(i * 2654435761u >> 13);
    return v;
}

std::string SizeLabel(const FrameSize& size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

void BM_Memcpy(benchmark::State& state) {
    const FrameSize size = kSizes[state.range(0)];
    const std::size_t bytes = std::size_t(size.width) * size.height * 2;
    auto src = Frame(bytes);
    std::vector<BYTE> dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        // Together with the clobber below, makes the compiler treat the copy as used, so it cannot
        // drop it or move it out of the loop.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.SetLabel(SizeLabel(size));
}

// Arguments: frame size index, lift kernel, Scale, vector level.
template <bool InPlace> void Loop(benchmark::State& state) {
    const FrameSize size = kSizes[state.range(0)];
    const bool mmx = state.range(1) != 0;
    const LONG scale = static_cast<LONG>(state.range(2));
    const auto level = static_cast<VectorLevel>(state.range(3));
    const VectorLevel machine = lumisect::testing::MachineVectorLevel();
    // Relies on the enumerators being ordered from narrow to wide. The check comes before
    // MakeEffect, so no effect is made at a level the processor cannot run.
    if (level > machine) {
        state.SkipWithError("this machine lacks the level");
        return;
    }
    // Made once, outside the loop, so that only the processing calls are timed.
    auto effect = MakeEffect(mmx, level, size.width, size.height, scale);
    const DWORD bytes = DWORD(size.width) * size.height * 2;
    auto src = Frame(bytes);
    std::vector<BYTE> dst(bytes);
    for (auto _ : state) {
        // InPlace is a template constant, so each instantiation keeps one path and the loop
        // carries no branch. In place, the source is overwritten and each iteration takes the last
        // one's result; otherwise it stays unchanged.
        if (InPlace)
            effect->Process(bytes, src.data(), 0, 0);
        else
            effect->ProcessBuffer(dst.data(), src.data(), &bytes);
        benchmark::DoNotOptimize(InPlace ? src.data() : dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    // The kernel name comes from the effect itself, so the label shows what ran and not just what
    // was asked for. A level below the machine's own gets the suffix.
    state.SetLabel(SizeLabel(size) + (mmx ? " lift" : " mask") + " scale " + std::to_string(scale) +
                   " " + effect->VectorKernels().name + (level < machine ? " (forced)" : ""));
}

void BM_ProcessBuffer(benchmark::State& state) {
    Loop<false>(state);
}
void BM_Process(benchmark::State& state) {
    Loop<true>(state);
}

// Held as int64_t because benchmark arguments have that type; Loop casts them back to VectorLevel.
constexpr int64_t kLevels[] = {int64_t(VectorLevel::Sse2), int64_t(VectorLevel::Avx2),
                               int64_t(VectorLevel::Avx512)};

BENCHMARK(BM_Memcpy)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
// Every combination of three sizes, two kernels, two scales and three levels, 36 in all. The
// iterator pair builds the last list from kLevels, so a level added there is picked up here and in
// BM_Process.
BENCHMARK(BM_ProcessBuffer)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {100, 50}, {std::begin(kLevels), std::end(kLevels)}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Process)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {100, 50}, {std::begin(kLevels), std::end(kLevels)}})
    ->Unit(benchmark::kMicrosecond);

} // namespace
