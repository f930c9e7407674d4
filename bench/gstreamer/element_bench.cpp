// What the element costs per 1080p buffer beside the effect's own in-place
// Process on the same buffer, and a copy of that buffer for scale. The
// element's figure includes the harness's push and pull. Compare the rates
// of one run: element / Process is the element's overhead.
#include "host/effect_session.h"
#include "host/module.h"
#include "support/scratch_settings.h"

#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// Starts from size_t so the product is not computed in int: 1920 x 2 x 1080 is 4147200 bytes.
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * 2 * kHeight;

// Repeatable content: the low byte of i * 37, so byte 7 is 259 - 256 = 3. As 37 is odd, the
// pattern runs through all 256 values before it repeats.
std::vector<BYTE> Picture() {
    std::vector<BYTE> b(kFrameBytes);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<BYTE>(i * 37);
    return b;
}

void BM_EffectProcess(benchmark::State& state) {
    // Declared before the session that is built on it, so it is destroyed after it.
    lumisect::host::EffectModule module(LUMISECT_MODULE_FILE);
    lumisect::host::EffectSession session(module);
    session.SetScale(static_cast<int>(state.range(0)));
    session.SetIntensity(100);
    // The line length is two bytes a pixel. 400000 units of 100 ns are 40 ms, the 25 frames a
    // second that the element's caps also state.
    session.SetPicture(kWidth, kHeight, 2 * kWidth, 400000);
    std::vector<BYTE> frame = Picture();
    REFERENCE_TIME t = 0;
    for (auto _ : state) {
        // The frame is not refilled, so each iteration works on the result of the one before, as
        // the element's circulating buffer does.
        if (FAILED(session.ProcessInPlace(frame.data(), static_cast<DWORD>(frame.size()), t))) {
            state.SkipWithError("Process failed");
            break;
        }
        t += 400000;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

// One buffer goes round: pushed, posterized in place, pulled, pushed again.
void RunElement(benchmark::State& state, bool bypass) {
    GstElement* element = gst_element_factory_make("lumisect", nullptr);
    if (!element) {
        state.SkipWithError("no lumisect element");
        return;
    }
    g_object_set(element, "scale", static_cast<int>(state.range(0)), "intensity", 100, "bypass",
                 bypass ? TRUE : FALSE, nullptr);
    // The harness keeps a reference of its own, so this function gives up its reference right
    // after; the teardown drops the harness's.
    GstHarness* h = gst_harness_new_with_element(element, "sink", "src");
    gst_object_unref(element);
    // Size and rate are spelled out in text and must be kept in step with kWidth, kHeight and the
    // 40 ms step below.
    gst_harness_set_src_caps_str(h, "video/x-raw,format=YUY2,width=1920,height=1080,"
                                    "framerate=25/1");
    const std::vector<BYTE> picture = Picture();
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kFrameBytes, nullptr);
    gst_buffer_fill(buffer, 0, picture.data(), picture.size());
    GstClockTime t = 0;
    for (auto _ : state) {
        GST_BUFFER_PTS(buffer) = t;
        t += 40 * GST_MSECOND;
        // Pushing gives the buffer away even when it fails. Clearing the pointer keeps the cleanup
        // below from releasing it a second time.
        if (gst_harness_push(h, buffer) != GST_FLOW_OK) {
            buffer = nullptr;
            state.SkipWithError("push failed");
            break;
        }
        buffer = gst_harness_pull(h);
    }
    // After a normal run the last pulled buffer is still held here; after a failed push there is
    // none.
    if (buffer)
        gst_buffer_unref(buffer);
    gst_harness_teardown(h);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void BM_Element(benchmark::State& state) {
    RunElement(state, false);
}

// The same harness loop with the bypass property on, for comparison with BM_Element.
void BM_ElementBypass(benchmark::State& state) {
    RunElement(state, true);
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<BYTE> from = Picture(), to(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kFrameBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

// The argument is the scale, read back as state.range(0).
BENCHMARK(BM_EffectProcess)->Arg(100)->Arg(50);
BENCHMARK(BM_Element)->Arg(100)->Arg(50);
BENCHMARK(BM_ElementBypass)->Arg(100);
BENCHMARK(BM_Memcpy);

} // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = lumisect::testing::UseScratchSettings();
    // GStreamer reads these variables during gst_init, so they must be set before it. The registry
    // file goes into the scratch folder, not the user's cache.
    setenv("GST_REGISTRY_1_0", (dir / "registry.bin").c_str(), 1);
    setenv("GST_PLUGIN_PATH_1_0", LUMISECT_GST_PLUGIN_DIR, 1);
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
    // Plugins are scanned in this process instead of a forked helper.
    setenv("GST_REGISTRY_FORK", "no", 1);
    unsetenv("LUMISECT_MODULE");
    // Takes GStreamer's own options out of the argument list, so the benchmark library then sees
    // only what remains.
    gst_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
