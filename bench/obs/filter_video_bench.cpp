// What the OBS filter's filter_video costs per frame, as a ratio to one
// memcpy of the same frame measured in the same run: rounds alternate the
// two, and each side's median round counts. The filter is the plug-in's
// own, called as libobs calls it, on frames laid out as libobs lays them.
//   lumisect_obs_bench [--rounds N] [--scale S] [--intensity I]
#include "obs/luma_filter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Size {
    const char* name;
    std::uint32_t width, height;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds per call of `f`, over enough calls to fill about 20 ms.
template <typename F> double PerCall(F&& f, int calls) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
        f();
    return std::chrono::duration<double>(Clock::now() - t0).count() / calls;
}

std::string Machine() {
    std::ifstream cpu("/proc/cpuinfo");
    std::string line, model = "unknown processor";
    bool avx512 = false;
    while (std::getline(cpu, line)) {
        if (line.rfind("model name", 0) == 0 && model == "unknown processor")
            model = line.substr(line.find(':') + 2);
        if (line.rfind("flags", 0) == 0 && line.find(" avx512f") != std::string::npos)
            avx512 = true;
    }
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " threads" +
           (avx512 ? ", AVX-512" : ", no AVX-512");
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 21, scale = 100, intensity = 65;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (a == "--rounds")
            rounds = std::max(1, v);
        else if (a == "--scale")
            scale = v;
        else if (a == "--intensity")
            intensity = v;
    }
    const auto plugin = lumisect::obs::Plugin::Load(
        std::getenv("LUMISECT_MODULE") ? "" : LUMISECT_MODULE_FILE, nullptr);
    if (!plugin->module) {
        std::fprintf(stderr, "no effect module: %s\n", plugin->problem.c_str());
        return 1;
    }
    lumisect::obs::Filter filter(*plugin, "bench", {scale, intensity, true});
    if (!filter.HasEffect())
        return 1;

    std::printf("machine: %s\nscale %d, intensity %d, %d rounds, medians\n", Machine().c_str(),
                scale, intensity, rounds);
    std::printf("%-6s %-5s %12s %12s %8s\n", "format", "size", "memcpy us", "filter us", "ratio");
    const Size sizes[] = {{"720p", 1280, 720}, {"1080p", 1920, 1080}, {"2160p", 3840, 2160}};
    std::mt19937 random(7);
    for (const video_format format : {VIDEO_FORMAT_YUY2, VIDEO_FORMAT_NV12}) {
        for (const Size& size : sizes) {
            // libobs's own layout: YUY2 lines 2 x width apart; NV12 a luma
            // plane of width-byte lines, then the chroma plane.
            const bool nv12 = format == VIDEO_FORMAT_NV12;
            const std::size_t lumaBytes = std::size_t{size.width} * size.height * (nv12 ? 1 : 2);
            const std::size_t bytes = nv12 ? lumaBytes + lumaBytes / 2 : lumaBytes;
            std::vector<std::uint8_t> picture(bytes), copy(bytes);
            for (auto& b : picture)
                b = static_cast<std::uint8_t>(random());
            obs_source_frame frame{};
            frame.format = format;
            frame.width = size.width;
            frame.height = size.height;
            frame.data[0] = picture.data();
            frame.linesize[0] = nv12 ? size.width : 2 * size.width;
            if (nv12) {
                frame.data[1] = picture.data() + lumaBytes;
                frame.linesize[1] = size.width;
            }
            auto copyFrame = [&] { std::memcpy(copy.data(), picture.data(), bytes); };
            auto filterFrame = [&] {
                frame.timestamp += 16666667;
                if (filter.Video(&frame) != &frame)
                    std::abort();
            };
            filterFrame(); // the picture is set on the first frame
            const int calls =
                std::max(1, static_cast<int>(0.02 / std::max(PerCall(copyFrame, 3), 1e-7)));
            std::vector<double> copies, filters;
            for (int r = 0; r < rounds; ++r) {
                copies.push_back(PerCall(copyFrame, calls));
                filters.push_back(PerCall(filterFrame, calls));
            }
            const double c = Median(copies), f = Median(filters);
            std::printf("%-6s %-5s %12.1f %12.1f %8.2f\n", nv12 ? "NV12" : "YUY2", size.name,
                        c * 1e6, f * 1e6, f / c);
        }
    }
    return 0;
}
