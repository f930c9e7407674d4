// The filter in MLT's own engine: melt renders clips made here with ffmpeg
// through the filter to raw YUY2, and each frame must be the same render
// without the filter as the effect's rules make it. MLT sees a private
// repository (the system's modules and ours) and data folder, and the
// effect a scratch settings store.
#include "host/effect_session.h"
#include "host/module.h"
#include "support/expected_picture.h"
#include "support/kernel_probe.h"

#include <framework/mlt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

constexpr const char* kRootVariable = "__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_4";

struct Result {
    int status = -1; // exit code; -1: killed by a signal or not run
    std::string output;
};

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs argv with stdout and stderr to one file; waits.
Result RunCommand(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    Result r;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            r.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    const Bytes text = ReadFile(log);
    r.output.assign(text.begin(), text.end());
    return r;
}

// One folder for the whole program: MLT's repository and data, the store.
class MeltEnvironment : public ::testing::Environment {
public:
    static fs::path root;

    void SetUp() override {
        char folder[] = "/tmp/lumisect-mlt-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root = folder;
        for (const char* name : {"repository", "repository-without", "data"})
            fs::create_directories(root / name);
        for (const auto& entry : fs::directory_iterator(LUMISECT_MLT_SYSTEM_MODULES)) {
            fs::create_symlink(entry.path(), root / "repository" / entry.path().filename());
            fs::create_symlink(entry.path(), root / "repository-without" / entry.path().filename());
        }
        fs::create_symlink(LUMISECT_MLT_BUILD_MODULE, root / "repository" / "libmltlumisect.so");
        for (const auto& entry : fs::directory_iterator(LUMISECT_MLT_SYSTEM_DATA))
            fs::create_symlink(entry.path(), root / "data" / entry.path().filename());
        fs::create_symlink(LUMISECT_MLT_SOURCE_DIR, root / "data" / "lumisect");
        setenv("MLT_REPOSITORY", (root / "repository").c_str(), 1);
        setenv("MLT_DATA", (root / "data").c_str(), 1);
        setenv("LUMISECT_REGISTRY", (root / "store.reg").c_str(), 1);
        setenv(kRootVariable, "Software\\LumisectMeltTest", 1);
        // The filter finds the effect module from its own place.
        unsetenv("LUMISECT_MODULE");
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};
fs::path MeltEnvironment::root;
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new MeltEnvironment);

// Whether the effect runs its lifting kernel here: a probe through the module.
bool KernelLifts() {
    return lumisect::testing::KernelLifts(LUMISECT_MODULE_FILE);
}

struct Clip {
    const char* name;
    const char* codec; // ffmpeg's arguments after -c:v
    std::vector<std::string> encoder;
    int width, height;
};

class MeltTest : public ::testing::Test {
protected:
    fs::path Dir() const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        fs::path d =
            MeltEnvironment::root / (std::string(info->test_suite_name()) + "." + info->name());
        fs::create_directories(d);
        return d;
    }

    // A clip of `frames` test-source frames.
    fs::path MakeClip(const Clip& clip, int frames) {
        const fs::path file = Dir() / (std::string(clip.name) + ".avi");
        std::vector<std::string> args{LUMISECT_FFMPEG,
                                      "-v",
                                      "error",
                                      "-y",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc2=size=" + std::to_string(clip.width) + "x" +
                                          std::to_string(clip.height) + ":rate=25",
                                      "-frames:v",
                                      std::to_string(frames)};
        args.insert(args.end(), clip.encoder.begin(), clip.encoder.end());
        args.push_back(file.string());
        const Result r = RunCommand(args, Dir() / "ffmpeg.log");
        EXPECT_EQ(r.status, 0) << r.output;
        return file;
    }

    // A profile of the clip's own size, so that MLT scales nothing.
    fs::path Profile(int width, int height) {
        const fs::path file = Dir() / "profile";
        std::ofstream(file) << "description=test\nframe_rate_num=25\nframe_rate_den=1\nwidth="
                            << width << "\nheight=" << height
                            << "\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\n"
                            << "display_aspect_num=" << width << "\ndisplay_aspect_den=" << height
                            << "\ncolorspace=601\n";
        return file;
    }

    // melt's raw output (m_pixFmt, YUY2 unless set) for `clip` through
    // `filter` (none if empty), with `threads` as real_time (-N: N+1
    // threads, no frame dropped).
    Bytes Render(const fs::path& clip, int width, int height, const std::string& name,
                 const std::vector<std::string>& filter, int threads = -1, Result* melt = nullptr) {
        const fs::path out = Dir() / (name + ".nut");
        std::vector<std::string> args{LUMISECT_MELT, "-profile", Profile(width, height).string(),
                                      clip.string()};
        args.insert(args.end(), filter.begin(), filter.end());
        args.insert(args.end(), {"-consumer", "avformat:" + out.string(), "vcodec=rawvideo",
                                 "pix_fmt=" + m_pixFmt, "real_time=" + std::to_string(threads)});
        const Result r = RunCommand(args, Dir() / (name + ".log"));
        if (melt)
            *melt = r;
        EXPECT_EQ(r.status, 0) << r.output;
        const fs::path raw = Dir() / (name + ".yuy2");
        const Result copy = RunCommand({LUMISECT_FFMPEG, "-v", "error", "-y", "-i", out.string(),
                                        "-c", "copy", "-f", "rawvideo", raw.string()},
                                       Dir() / (name + ".copy.log"));
        EXPECT_EQ(copy.status, 0) << copy.output;
        return ReadFile(raw);
    }

    struct FrameLook {
        int scale, intensity;
    };

    // Each frame of `plain` as the effect makes it with that frame's values.
    static Bytes Expected(const Bytes& plain, int width, int height,
                          const std::vector<FrameLook>& looks, bool lift) {
        const std::size_t stride = (static_cast<std::size_t>(width) + 1) / 2 * 4;
        const std::size_t frame = stride * static_cast<std::size_t>(height);
        Bytes out = plain;
        for (std::size_t f = 0; frame && (f + 1) * frame <= plain.size(); ++f) {
            const FrameLook& v = looks[std::min(f, looks.size() - 1)];
            const lumisect::testing::ExpectedPicture look{
                .scale = v.scale, .width = width, .intensity = v.intensity, .lift = lift};
            const Bytes in(plain.begin() + static_cast<std::ptrdiff_t>(f * frame),
                           plain.begin() + static_cast<std::ptrdiff_t>((f + 1) * frame));
            const Bytes done = look.Frame(in, stride);
            std::copy(done.begin(), done.end(),
                      out.begin() + static_cast<std::ptrdiff_t>(f * frame));
        }
        return out;
    }

    // Raw yuv420p frames of `plain`, each with its luma plane as the effect
    // makes it (each line's samples as a YUY2 line of that width) and its
    // chroma planes as they were.
    static Bytes ExpectedPlanar(const Bytes& plain, int width, int height, const FrameLook& v,
                                bool lift) {
        const auto w = static_cast<std::size_t>(width);
        const std::size_t frame = PlanarFrameBytes(width, height);
        const lumisect::testing::ExpectedPicture look{
            .scale = v.scale, .width = width, .intensity = v.intensity, .lift = lift};
        Bytes out = plain;
        Bytes yuy2(2 * w, 0x80);
        for (std::size_t at = 0; frame && at + frame <= plain.size(); at += frame)
            for (std::size_t line = at; line < at + w * height; line += w) {
                for (std::size_t x = 0; x < w; ++x)
                    yuy2[2 * x] = plain[line + x];
                const Bytes done = look.Line(yuy2.data());
                for (std::size_t x = 0; x < w; ++x)
                    out[line + x] = done[2 * x];
            }
        return out;
    }

    static std::size_t PlanarFrameBytes(int width, int height) {
        const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
        return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    }

    // The first differing byte, with its frame and line.
    static ::testing::AssertionResult SameBytes(const Bytes& want, const Bytes& got, int width,
                                                int height) {
        const std::size_t stride = (static_cast<std::size_t>(width) + 1) / 2 * 4;
        return SameFrames(want, got, stride, stride * static_cast<std::size_t>(height));
    }

    static ::testing::AssertionResult SameFrames(const Bytes& want, const Bytes& got,
                                                 std::size_t stride, std::size_t frameBytes) {
        if (want.size() != got.size())
            return ::testing::AssertionFailure()
                   << "sizes " << want.size() << " and " << got.size();
        for (std::size_t i = 0; i < want.size(); ++i)
            if (want[i] != got[i])
                return ::testing::AssertionFailure()
                       << "byte " << i << " (frame " << i / frameBytes << ", line "
                       << i % frameBytes / stride << ", offset " << i % stride << "): expected "
                       << int(want[i]) << ", got " << int(got[i]);
        return ::testing::AssertionSuccess();
    }

    std::string m_pixFmt = "yuyv422";
};

// melt's avformat consumer resamples an odd-width picture on its way out
// (its lines are not MLT's 2 x width bytes), so odd widths are checked on the
// images MLT's engine hands over, further down.
const Clip kYuy2{"yuy2", "rawvideo", {"-c:v", "rawvideo", "-pix_fmt", "yuyv422"}, 64, 48};

TEST_F(MeltTest, ClipsComeOutAsTheEffectsArithmeticSays) {
    const bool lift = KernelLifts();
    const Clip clips[] = {
        kYuy2,
        {"mjpeg", "mjpeg", {"-c:v", "mjpeg", "-q:v", "3"}, 64, 48},
        {"h264",
         "h264",
         {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
         96,
         64},
    };
    for (const Clip& clip : clips) {
        const fs::path file = MakeClip(clip, 6);
        // 1: one thread; -4: five, frames in parallel.
        for (const int threads : {-1, -4}) {
            SCOPED_TRACE(std::string(clip.name) + " real_time=" + std::to_string(threads));
            const std::string tag = std::string(clip.name) + std::to_string(-threads);
            const Bytes plain = Render(file, clip.width, clip.height, tag + "-plain", {}, threads);
            const Bytes got = Render(file, clip.width, clip.height, tag + "-filtered",
                                     {"-filter", "lumisect", "scale=50", "intensity=65"}, threads);
            ASSERT_FALSE(plain.empty());
            EXPECT_NE(plain, got) << "the filter changed nothing";
            EXPECT_TRUE(SameBytes(Expected(plain, clip.width, clip.height, {{50, 65}}, lift), got,
                                  clip.width, clip.height));
        }
    }
}

// A 4:2:0 clip rendered to 4:2:0 through the filter's planar route: only the
// luma differs from the render without the filter.
TEST_F(MeltTest, A420ClipRenderedTo420ChangesOnlyItsLuma) {
    const bool lift = KernelLifts();
    const Clip clip{
        "i420", "h264", {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}, 96, 64};
    const fs::path file = MakeClip(clip, 6);
    m_pixFmt = "yuv420p";
    for (const int threads : {-1, -4}) {
        SCOPED_TRACE("real_time=" + std::to_string(threads));
        const std::string tag = std::to_string(-threads);
        const Bytes plain = Render(file, clip.width, clip.height, "plain" + tag, {}, threads);
        const Bytes got = Render(file, clip.width, clip.height, "filtered" + tag,
                                 {"-filter", "lumisect", "scale=50", "intensity=65"}, threads);
        ASSERT_EQ(plain.size(), 6 * PlanarFrameBytes(clip.width, clip.height));
        EXPECT_NE(plain, got) << "the filter changed nothing";
        EXPECT_TRUE(SameFrames(ExpectedPlanar(plain, clip.width, clip.height, {50, 65}, lift), got,
                               static_cast<std::size_t>(clip.width),
                               PlanarFrameBytes(clip.width, clip.height)));
    }
}

// MLT's keyframes, evaluated at each frame's position, also when five
// threads render frames at once against the one effect.
TEST_F(MeltTest, KeyframedPropertiesTakeEachFramesValue) {
    const bool lift = KernelLifts();
    const fs::path file = MakeClip(kYuy2, 10);
    const Bytes plain = Render(file, 64, 48, "plain", {});
    // Scale linear from 100 to 10 over frames 0..9; intensity held 26, then 91.
    std::vector<FrameLook> looks;
    for (int f = 0; f < 10; ++f)
        looks.push_back({100 - 10 * f, f < 5 ? 26 : 91});
    for (const int threads : {-1, -4}) {
        SCOPED_TRACE("real_time=" + std::to_string(threads));
        const Bytes got =
            Render(file, 64, 48, "keyed" + std::to_string(-threads),
                   {"-filter", "lumisect", "scale=0=100;9=10", "intensity=0|=26;5|=91"}, threads);
        EXPECT_TRUE(SameBytes(Expected(plain, 64, 48, looks, lift), got, 64, 48));
    }
}

TEST_F(MeltTest, DisabledFilterLeavesFramesAsTheyWere) {
    const fs::path file = MakeClip(kYuy2, 4);
    const Bytes plain = Render(file, 64, 48, "plain", {});
    EXPECT_EQ(Render(file, 64, 48, "disabled",
                     {"-filter", "lumisect", "scale=50", "intensity=65", "disable=1"}),
              plain);
}

// Unset properties take the stored settings; only save=1 changes them.
TEST_F(MeltTest, UnsetPropertiesTakeTheStoredSettingsAndOnlySaveKeepsNewOnes) {
    const bool lift = KernelLifts();
    const fs::path file = MakeClip(kYuy2, 3);
    const Bytes plain = Render(file, 64, 48, "plain", {});
    Render(file, 64, 48, "save", {"-filter", "lumisect", "scale=30", "intensity=52", "save=1"});
    EXPECT_TRUE(SameBytes(Expected(plain, 64, 48, {{30, 52}}, lift),
                          Render(file, 64, 48, "stored", {"-filter", "lumisect"}), 64, 48));
    // A run that does not save leaves them; a set one takes the other stored.
    Render(file, 64, 48, "unsaved", {"-filter", "lumisect", "scale=80", "intensity=13"});
    EXPECT_TRUE(SameBytes(Expected(plain, 64, 48, {{80, 52}}, lift),
                          Render(file, 64, 48, "mixed", {"-filter", "lumisect", "scale=80"}), 64,
                          48));
    EXPECT_TRUE(SameBytes(Expected(plain, 64, 48, {{30, 52}}, lift),
                          Render(file, 64, 48, "again", {"-filter", "lumisect"}), 64, 48));
}

TEST_F(MeltTest, QueryDocumentsTheFilter) {
    const Result r = RunCommand({LUMISECT_MELT, "-query", "filter=lumisect"}, Dir() / "query.log");
    EXPECT_EQ(r.status, 0);
    for (const char* line : {"identifier: lumisect", "identifier: scale", "identifier: intensity",
                             "animation: yes", "maximum: 100"})
        EXPECT_THAT(r.output, HasSubstr(line));
}

// Without our MLT module MLT says it has no such filter and renders on;
// without the effect module the filter says so. Neither crashes melt.
TEST_F(MeltTest, MissingModulesGiveAClearErrorAndNoCrash) {
    const fs::path file = MakeClip(kYuy2, 2);
    const Bytes plain = Render(file, 64, 48, "plain", {});
    {
        setenv("MLT_REPOSITORY", (MeltEnvironment::root / "repository-without").c_str(), 1);
        const Result query =
            RunCommand({LUMISECT_MELT, "-query", "filter=lumisect"}, Dir() / "query.log");
        EXPECT_EQ(query.status, 0);
        EXPECT_THAT(query.output, HasSubstr("No metadata for filter \"lumisect\""));
        EXPECT_EQ(Render(file, 64, 48, "no-mlt-module", {"-filter", "lumisect", "scale=50"}),
                  plain);
        setenv("MLT_REPOSITORY", (MeltEnvironment::root / "repository").c_str(), 1);
    }
    {
        setenv("LUMISECT_MODULE", (MeltEnvironment::root / "no-such-module.so").c_str(), 1);
        Result melt;
        EXPECT_EQ(Render(file, 64, 48, "no-effect-module", {"-filter", "lumisect", "scale=50"}, -1,
                         &melt),
                  plain);
        unsetenv("LUMISECT_MODULE");
        EXPECT_THAT(melt.output, HasSubstr("[filter lumisect] cannot use the effect module"));
        EXPECT_THAT(melt.output, HasSubstr("no-such-module.so"));
    }
}

// The filter in this process's own MLT engine, at Scale 50 and Intensity 65.
class EngineFilter {
public:
    explicit EngineFilter(const fs::path& profileFile) {
        static const bool initialised = mlt_factory_init(nullptr) != nullptr;
        EXPECT_TRUE(initialised);
        m_profile = mlt_profile_init(profileFile.c_str());
        m_filter = mlt_factory_filter(m_profile, "lumisect", nullptr);
        EXPECT_NE(m_filter, nullptr);
        if (m_filter) {
            mlt_properties_set(MLT_FILTER_PROPERTIES(m_filter), "scale", "50");
            mlt_properties_set(MLT_FILTER_PROPERTIES(m_filter), "intensity", "65");
        }
    }
    ~EngineFilter() {
        mlt_filter_close(m_filter);
        mlt_profile_close(m_profile);
    }
    EngineFilter(const EngineFilter&) = delete;
    EngineFilter& operator=(const EngineFilter&) = delete;
    mlt_filter get() const { return m_filter; }

private:
    mlt_profile m_profile = nullptr;
    mlt_filter m_filter = nullptr;
};

// A frame of MLT's own holding a `format` image of `size` bytes at `data`,
// followed by guard bytes that catch a write past its end; `plain` gets all
// of them.
constexpr std::size_t kGuardBytes = 16;

struct EngineFrame {
    mlt_frame frame;
    uint8_t* data;
};

EngineFrame MakeEngineFrame(mlt_image_format format, int width, int height, std::size_t size,
                            Bytes& plain) {
    auto* data = static_cast<uint8_t*>(mlt_pool_alloc(static_cast<int>(size + kGuardBytes)));
    for (std::size_t i = 0; i < size + kGuardBytes; ++i)
        data[i] = static_cast<uint8_t>((i * 37 + i / 251) & 0xFF);
    plain.assign(data, data + size + kGuardBytes);
    mlt_frame frame = mlt_frame_init(nullptr);
    mlt_properties props = MLT_FRAME_PROPERTIES(frame);
    mlt_frame_set_image(frame, data, static_cast<int>(size + kGuardBytes), mlt_pool_release);
    mlt_properties_set_int(props, "format", format);
    mlt_properties_set_int(props, "width", width);
    mlt_properties_set_int(props, "height", height);
    return {frame, data};
}

// Odd widths: MLT's avformat producer hands out yuv422 at even widths only
// (and the consumer scales to an odd profile), so a frame of MLT's own
// carries the odd-width image (lines 2 x width bytes apart) to the filter.
TEST_F(MeltTest, OddWidthImagesInTheEngineAreProcessedLineByLine) {
    const bool lift = KernelLifts();
    const EngineFilter filter(Profile(33, 6));
    ASSERT_NE(filter.get(), nullptr);
    for (const int width : {33, 3, 1, 641, 34}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const int height = 5;
        const std::size_t size = std::size_t{2} * width * height;
        Bytes plain;
        const auto [frame, data] = MakeEngineFrame(mlt_image_yuv422, width, height, size, plain);
        mlt_filter_process(filter.get(), frame);
        uint8_t* out = nullptr;
        mlt_image_format format = mlt_image_yuv422;
        int w = width, h = height;
        ASSERT_EQ(mlt_frame_get_image(frame, &out, &format, &w, &h, 1), 0);
        ASSERT_EQ(out, data) << "processed in place";
        const lumisect::testing::ExpectedPicture look{
            .scale = 50, .width = width, .intensity = 65, .lift = lift};
        Bytes want = look.Frame(Bytes(plain.begin(), plain.begin() + size), std::size_t{2} * width);
        EXPECT_NE(want, Bytes(plain.begin(), plain.begin() + size));
        want.insert(want.end(), plain.end() - kGuardBytes, plain.end());
        EXPECT_EQ(Bytes(out, out + size + kGuardBytes), want);
        mlt_frame_close(frame);
    }
}

// Conversions MLT was asked for on the engine's frames below.
int g_conversions = 0;

int CountConversion(mlt_frame, uint8_t**, mlt_image_format* format, mlt_image_format wanted) {
    if (*format != wanted)
        ++g_conversions;
    return 1;
}

// Planar 4:2:0 frames of MLT's own, odd sizes among them, alternating with
// packed 4:2:2 ones on the same filter: the luma plane as the effect's rules
// say, the chroma planes and the bytes after the image as they were, and no
// conversion asked for when the next service wants the frame's own format.
TEST_F(MeltTest, PlanarImagesInTheEngineHaveOnlyTheirLumaProcessed) {
    const bool lift = KernelLifts();
    const EngineFilter filter(Profile(33, 6));
    ASSERT_NE(filter.get(), nullptr);
    struct Case {
        mlt_image_format format;
        int width, height;
    };
    const Case cases[] = {{mlt_image_yuv420p, 33, 5},  {mlt_image_yuv422, 33, 5},
                          {mlt_image_yuv420p, 641, 3}, {mlt_image_yuv420p, 1, 1},
                          {mlt_image_yuv422, 34, 4},   {mlt_image_yuv420p, 34, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(mlt_image_format_name(c.format)) + " " + std::to_string(c.width) +
                     "x" + std::to_string(c.height));
        const bool planar = c.format == mlt_image_yuv420p;
        const std::size_t size =
            planar ? PlanarFrameBytes(c.width, c.height) : std::size_t{2} * c.width * c.height;
        Bytes plain;
        const auto [frame, data] = MakeEngineFrame(c.format, c.width, c.height, size, plain);
        frame->convert_image = CountConversion;
        g_conversions = 0;
        mlt_filter_process(filter.get(), frame);
        uint8_t* out = nullptr;
        mlt_image_format format = c.format;
        int w = c.width, h = c.height;
        ASSERT_EQ(mlt_frame_get_image(frame, &out, &format, &w, &h, 1), 0);
        ASSERT_EQ(out, data) << "processed in place";
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(g_conversions, 0);
        const Bytes image(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(size));
        Bytes want = planar ? ExpectedPlanar(image, c.width, c.height, {50, 65}, lift)
                            : lumisect::testing::ExpectedPicture{.scale = 50,
                                                                 .width = c.width,
                                                                 .intensity = 65,
                                                                 .lift = lift}
                                  .Frame(image, std::size_t{2} * c.width);
        EXPECT_NE(want, image);
        want.insert(want.end(), plain.end() - kGuardBytes, plain.end());
        EXPECT_TRUE(SameFrames(want, Bytes(out, out + size + kGuardBytes),
                               planar ? std::size_t(c.width) : std::size_t{2} * c.width, size));
        mlt_frame_close(frame);
    }
}

} // namespace
