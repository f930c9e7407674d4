// The element as a GES effect: ges-launch-1.0 renders a clip made here with
// ffmpeg to raw YUY2 at the clip's own size, with the effect and without, and
// each frame with it must be the one without as the effect's rules make it.
// The tools see a scratch plug-in registry (the system's plug-ins and ours)
// and the effect a scratch settings store.
#include "support/expected_picture.h"
#include "support/scratch_settings.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs argv and waits; a failure carries its output.
::testing::AssertionResult RunTool(const std::vector<std::string>& args) {
    std::vector<gchar*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = -1;
    GError* error = nullptr;
    const gboolean spawned =
        g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr,
                     &out, &err, &status, &error);
    std::string text = std::string(out ? out : "") + (err ? err : "");
    g_free(out);
    g_free(err);
    if (!spawned) {
        text = error->message;
        g_error_free(error);
        return ::testing::AssertionFailure() << args[0] << " did not start: " << text;
    }
    if (!g_spawn_check_wait_status(status, nullptr))
        return ::testing::AssertionFailure() << args[0] << " failed:\n" << text;
    return ::testing::AssertionSuccess();
}

// Luma 0x10 at Scale and Intensity 100 becomes 0, or 63 where the effect
// runs its lifting kernel: one pixel pair through the tool, which loads the
// same module.
bool EffectLifts(const fs::path& dir) {
    const fs::path in = dir / "probe-in.yuy2", out = dir / "probe-out.yuy2";
    std::ofstream(in, std::ios::binary) << "\x10\x80\x10\x80";
    EXPECT_TRUE(RunTool({LUMISECT_TOOL, "-q", "--raw", "2x1@25", "--scale", "100", "--intensity",
                         "100", in.string(), out.string()}));
    const Bytes probe = ReadFile(out);
    EXPECT_TRUE(probe.size() == 4 && (probe[0] == 0 || probe[0] == 63));
    return !probe.empty() && probe[0] == 63;
}

// Renders `clip` at its own size and rate to raw YUY2 in Matroska, through
// `effect` when given, and returns the frames' bytes as they lie in the file.
Bytes Render(const fs::path& clip, int width, int height, const std::vector<std::string>& effect,
             const fs::path& out) {
    std::vector<std::string> args{LUMISECT_GES_LAUNCH,
                                  "--no-interactive",
                                  "--track-types=video",
                                  "--video-caps",
                                  "video/x-raw,width=" + std::to_string(width) +
                                      ",height=" + std::to_string(height) + ",framerate=25/1",
                                  "+clip",
                                  "file://" + clip.string()};
    args.insert(args.end(), effect.begin(), effect.end());
    for (const char* a : {"-f", "video/x-matroska:video/x-raw,format=YUY2", "-o"})
        args.emplace_back(a);
    args.push_back("file://" + out.string());
    EXPECT_TRUE(RunTool(args));
    const fs::path raw = fs::path(out).replace_extension(".yuy2");
    EXPECT_TRUE(RunTool({LUMISECT_FFMPEG, "-v", "error", "-y", "-i", out.string(), "-c:v", "copy",
                         "-f", "rawvideo", raw.string()}));
    return ReadFile(raw);
}

// Even sizes only: GES composites an odd-sized clip onto its track with a
// black line or column, so that the effect's picture is not the output's.
TEST(GesLaunchTest, AnEffectInATimelineRendersTheClipAsTheEffectsRulesSay) {
    struct Case {
        int width, height, scale, intensity;
    };
    const Case cases[] = {{66, 48, 50, 65}, {128, 72, 100, 100}, {96, 32, 37, 26}};
    constexpr int kFrames = 4;
    const fs::path dir = lumisect::testing::UseScratchSettings();
    const bool lifts = EffectLifts(dir);
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(name + " scale " + std::to_string(c.scale) + " intensity " +
                     std::to_string(c.intensity));
        const fs::path clip = dir / (name + ".mkv");
        ASSERT_TRUE(
            RunTool({LUMISECT_FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc2=size=" + name + ":rate=25", "-frames:v", std::to_string(kFrames),
                     "-pix_fmt", "yuv422p", "-c:v", "ffv1", clip.string()}));
        const Bytes plain = Render(clip, c.width, c.height, {}, dir / (name + "-plain.mkv"));
        const Bytes effect = Render(clip, c.width, c.height,
                                    {"+effect", "lumisect", "set-scale", std::to_string(c.scale),
                                     "set-intensity", std::to_string(c.intensity)},
                                    dir / (name + "-effect.mkv"));
        const std::size_t stride = 2 * static_cast<std::size_t>(c.width);
        ASSERT_EQ(plain.size(), kFrames * stride * c.height) << "not the clip's size and frames";
        const lumisect::testing::ExpectedPicture look{
            .scale = c.scale, .width = c.width, .intensity = c.intensity, .lift = lifts};
        const Bytes want = look.Frame(plain, stride);
        ASSERT_NE(want, plain) << "a case the effect leaves unchanged proves nothing";
        ASSERT_EQ(effect.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(int(effect[i]), int(want[i]))
                << "byte " << i << " (line " << i / stride << ", offset " << i % stride << ")";
    }
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A scratch store, and a scratch registry that scans the system's
    // plug-ins and ours; the effect is found beside the plug-in.
    const fs::path scratch = lumisect::testing::UseScratchSettings();
    setenv("GST_REGISTRY_1_0", (scratch / "gst-registry.bin").c_str(), 1);
    setenv("GST_PLUGIN_PATH_1_0", LUMISECT_GST_PLUGIN_DIR, 1);
    unsetenv("GST_PLUGIN_PATH");
    unsetenv("LUMISECT_MODULE");
    return RUN_ALL_TESTS();
}
