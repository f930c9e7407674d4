// LumaPath::Process over whole pictures (planar 4:2:0 and packed 4:2:2, in
// place, as the element runs it) beside one memcpy of the whole frame, all
// planes. The two take turns within each iteration, so that both see the
// same load; the counters are medians over the iterations, and x_memcpy,
// the luma path's time over memcpy's, is the figure to compare. The label
// names the packing code in use.
#include "host/effect_session.h"
#include "host/luma_path.h"
#include "host/module.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using lumisect::host::EffectModule;
using lumisect::host::EffectSession;
using lumisect::host::LumaPath;

struct Format {
    const char* name;
    int step;   // of the luma samples
    int offset; // of the first luma sample
    // Frame bytes per 2x2 pixels, all planes.
    int bytesPer4;
};
constexpr Format kFormats[] = {{"NV12", 1, 0, 6}, {"I420", 1, 0, 6}, {"UYVY", 2, 1, 8}};

struct Size {
    int width, height;
};
constexpr Size kSizes[] = {{1280, 720}, {1920, 1080}, {3840, 2160}};

// The module's store in a scratch folder, never the user's.
class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/lumisect-bench-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        ::setenv("LUMISECT_REGISTRY", (m_dir / "store.reg").c_str(), 1);
        m_module = std::make_unique<EffectModule>(LUMISECT_MODULE_FILE);
    }
    ~Scratch() {
        m_module.reset();
        fs::remove_all(m_dir);
    }
    const EffectModule& Module() const { return *m_module; }

private:
    fs::path m_dir;
    std::unique_ptr<EffectModule> m_module;
};

double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void BM_LumaPath(benchmark::State& state) {
    const Format& format = kFormats[state.range(0)];
    const Size size = kSizes[state.range(1)];
    static Scratch scratch;
    EffectSession session(scratch.Module());
    session.SetScale(static_cast<int>(state.range(2)));
    session.SetIntensity(65);
    const auto kernels = static_cast<lumisect::host::LumaKernels>(state.range(3));
    LumaPath path(session, kernels);
    path.SetPicture(size.width, size.height, 400000);

    const std::size_t bytes =
        static_cast<std::size_t>(size.width) * size.height / 4 * format.bytesPer4;
    std::vector<std::uint8_t> frame(bytes), copy(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        frame[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(size.width) * format.step;
    std::uint8_t* luma = frame.data() + format.offset;

    using Clock = std::chrono::steady_clock;
    std::vector<double> copyTimes, lumaTimes;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::memcpy(copy.data(), frame.data(), bytes);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        if (path.Process({luma, stride, luma, stride, format.step}, 0) != S_OK) {
            state.SkipWithError("the luma path failed");
            break;
        }
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        const double c = std::chrono::duration<double>(t1 - t0).count();
        const double l = std::chrono::duration<double>(t2 - t1).count();
        copyTimes.push_back(c);
        lumaTimes.push_back(l);
        state.SetIterationTime(l);
    }
    if (lumaTimes.empty())
        return;
    const double c = Median(copyTimes), l = Median(lumaTimes);
    state.counters["memcpy_us"] = c * 1e6;
    state.counters["luma_us"] = l * 1e6;
    state.counters["x_memcpy"] = l / c;
    static const char* const kLevels[] = {"scalar", "sse2", "avx2"};
    state.SetLabel(std::string(format.name) + " " + std::to_string(size.width) + "x" +
                   std::to_string(size.height) + " scale " + std::to_string(state.range(2)) + " " +
                   kLevels[static_cast<int>(path.Kernels())]);
}

// Arguments: format, size, Scale, kernels. Every size for the planar
// formats and the packed one at 1080p with the fastest kernels; each lower
// level at 1080p, to show what the wider one gains.
void Cases(benchmark::internal::Benchmark* b) {
    const auto fastest = static_cast<int>(lumisect::host::LumaKernels::Fastest);
    for (const int scale : {100, 50})
        for (int f = 0; f < 2; ++f)
            for (int s = 0; s < 3; ++s)
                b->Args({f, s, scale, fastest});
    b->Args({2, 1, 100, fastest});
    for (const int f : {0, 2})
        for (const auto k :
             {lumisect::host::LumaKernels::Scalar, lumisect::host::LumaKernels::Sse2})
            b->Args({f, 1, 100, static_cast<int>(k)});
}

BENCHMARK(BM_LumaPath)->Apply(Cases)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
