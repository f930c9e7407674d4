// The tool as a user runs it: a separate process over real files, with
// clips made by ffmpeg and the output decoded by ffmpeg again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <png.h>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<unsigned char>;

constexpr int kW = 320, kH = 240;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadText(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

Bytes ReadBytes(const fs::path& p) {
    const std::string s = ReadText(p);
    return Bytes(s.begin(), s.end());
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Every test gets a directory, and a settings store of its own inside it.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(!std::string(LUMISECT_MODULE_FILE).empty() && fs::exists(LUMISECT_MODULE_FILE))
            << "the effect module is missing from this build: " << LUMISECT_MODULE_FILE;
        char pattern[] = "/tmp/lumisect-e2e-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        m_store = m_dir / "store.reg";
    }
    void TearDown() override {
        if (!m_dir.empty())
            fs::remove_all(m_dir);
    }

    fs::path Path(const std::string& name) const { return m_dir / name; }

    // Runs a shell command line in the test directory with the test's store.
    Result Shell(const std::string& line) const {
        const fs::path out = m_dir / ".stdout", err = m_dir / ".stderr";
        const std::string full = "cd " + Quote(m_dir.string()) +
                                 " && LUMISECT_REGISTRY=" + Quote(m_store.string()) + " " + line +
                                 " >" + Quote(out.string()) + " 2>" + Quote(err.string());
        Result r;
        const int raw = std::system(full.c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = ReadText(out);
        r.err = ReadText(err);
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    // With LUMISECT_TOOL_WRAPPER set (a command line, such as valgrind and
    // its options), the tool runs under it.
    Result Tool(const std::vector<std::string>& args, const std::string& stdinFile = "") const {
        const char* wrapper = std::getenv("LUMISECT_TOOL_WRAPPER");
        std::string line = (wrapper ? std::string(wrapper) + " " : "") + Quote(LUMISECT_TOOL_PATH);
        for (const auto& a : args)
            line += " " + Quote(a);
        if (!stdinFile.empty())
            line += " <" + Quote(stdinFile);
        return Shell(line);
    }

    void Ffmpeg(const std::string& args) const {
        const Result r = Shell("ffmpeg -nostdin -v error -y " + args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // testsrc2 frames as raw YUY2.
    fs::path MakeRaw(int frames, int w = kW, int h = kH) const {
        const fs::path p = Path("in.yuy2");
        Ffmpeg("-f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
               ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt yuyv422 -f rawvideo " +
               Quote(p.string()));
        return p;
    }

    // A file decoded back to raw YUY2 by ffmpeg.
    Bytes DecodeToYuy2(const fs::path& p) const {
        const fs::path raw = Path("decoded.yuy2");
        Ffmpeg("-i " + Quote(p.string()) + " -pix_fmt yuyv422 -f rawvideo " + Quote(raw.string()));
        Bytes b = ReadBytes(raw);
        fs::remove(raw);
        return b;
    }

    // Presentation times of the video frames, in seconds, as ffprobe sees them.
    std::vector<double> FrameTimes(const fs::path& p) const {
        const Result r = Shell("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
                               "-of csv=p=0 " +
                               Quote(p.string()));
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<double> times;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                times.push_back(std::stod(line));
        return times;
    }

    // Only what the test asked for: no temporary or partial files.
    std::vector<std::string> Leftovers(std::initializer_list<std::string> expected) const {
        std::vector<std::string> extra;
        for (const auto& e : fs::directory_iterator(m_dir)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("store.reg", 0) == 0 || e.is_directory())
                continue;
            if (std::find(expected.begin(), expected.end(), name) == expected.end())
                extra.push_back(name);
        }
        return extra;
    }

    // Which kernel the module chose, from one known pixel: luma 0x10 at
    // Scale 100 and Intensity 100 becomes 0x00 (plain) or 63 (MMX).
    bool KernelIsMmx() const {
        const Bytes pixel = {0x10, 0x80, 0x10, 0x80};
        std::ofstream(Path("pixel.yuy2"), std::ios::binary)
            .write(reinterpret_cast<const char*>(pixel.data()), 4);
        const Result r =
            Tool({"--raw", "2x1", "--scale", "100", "--intensity", "100", "pixel.yuy2", "-"});
        fs::remove(Path("pixel.yuy2"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), 4u);
        const int y = r.out.empty() ? -1 : static_cast<unsigned char>(r.out[0]);
        EXPECT_TRUE(y == 0 || y == 63) << "luma 0x10 became " << y;
        return y == 63;
    }

    fs::path m_dir;
    fs::path m_store;
};

// The effect's arithmetic, from its definition: in each line the rightmost
// Scale per cent of the pixels (start rounded down to 8 bytes) have their
// luma ANDed with a mask of Intensity/13 low bits clear; the MMX kernel then
// adds (0xFF - mask) >> 1.
struct Expectation {
    int scale;
    int intensity;
    bool mmx;

    unsigned char Mask() const {
        const int s = (intensity / 13) & 31;
        return s >= 8 ? 0 : static_cast<unsigned char>((0xFF >> s) << s);
    }
    std::size_t Start(int width) const {
        const long processed = static_cast<long>(scale) * width / 100;
        return static_cast<std::size_t>(((width - processed) * 16 >> 3) & ~7L);
    }
    unsigned char Luma(unsigned char y) const {
        const unsigned char m = Mask();
        return static_cast<unsigned char>((y & m) + (mmx ? (0xFF - m) >> 1 : 0));
    }
};

// Compares luma everywhere and, when asked, every other byte too (chroma and
// the bytes after an odd width's last pixel); reports the first miss.
::testing::AssertionResult Posterized(const Bytes& in, const Bytes& out, int width,
                                      const Expectation& e, bool checkChroma) {
    if (in.size() != out.size())
        return ::testing::AssertionFailure() << "sizes " << in.size() << " and " << out.size();
    // Lines in whole 4-byte words: an odd width's last two bytes are no pixel.
    const std::size_t line = (width + 1u) / 2 * 4, start = e.Start(width);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::size_t x = i % line;
        const bool picture = x < 2u * width;
        const bool luma = picture && i % 2 == 0;
        if (!luma && !checkChroma)
            continue;
        const unsigned char want = luma && x >= start ? e.Luma(in[i]) : in[i];
        if (out[i] != want)
            return ::testing::AssertionFailure()
                   << "byte " << i << " (line " << i / line << ", offset " << x << "): in "
                   << int(in[i]) << ", out " << int(out[i]) << ", expected " << int(want);
    }
    return ::testing::AssertionSuccess();
}

TEST_F(ToolTest, RawToRawFollowsTheEffectsArithmetic) {
    const fs::path in = MakeRaw(5);
    const Bytes source = ReadBytes(in);
    ASSERT_EQ(Tool({"--raw", "320x240", "--scale", "100", "--intensity", "100", "-q", "in.yuy2",
                    "out.yuy2"})
                  .status,
              0);
    const bool mmx = KernelIsMmx();
    EXPECT_TRUE(Posterized(source, ReadBytes(Path("out.yuy2")), kW, {100, 100, mmx}, true));

    const Expectation cases[] = {{50, 65, mmx}, {37, 26, mmx}, {0, 100, mmx}, {100, 0, mmx}};
    for (const Expectation& e : cases) {
        SCOPED_TRACE("scale " + std::to_string(e.scale) + ", intensity " +
                     std::to_string(e.intensity));
        const Result r = Tool({"--raw", "320x240", "--scale", std::to_string(e.scale),
                               "--intensity", std::to_string(e.intensity), "in.yuy2", "-"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Posterized(source, Bytes(r.out.begin(), r.out.end()), kW, e, true));
    }
}

// An odd width as GStreamer and FFmpeg lay it out, each line ending in a
// whole word: split at the picture's own width, the word's empty half kept,
// into raw frames, a file and a preview alike, and from a file to raw frames.
TEST_F(ToolTest, RawOddWidthsTakeLinesOfWholeWords) {
    constexpr int kOddW = 643, kOddH = 7;
    // testsrc2 keeps to even sizes; the scaler gives the odd one.
    Ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 3 -vf scale=643:7,format=yuyv422 "
           "-f rawvideo " +
           Quote(Path("in.yuy2").string()));
    const Bytes source = ReadBytes(Path("in.yuy2"));
    ASSERT_EQ(source.size(), 3u * 1288 * kOddH);
    const Expectation e{33, 65, KernelIsMmx()};
    const Result r = Tool({"--raw", "643x7", "--scale", "33", "--intensity", "65", "in.yuy2",
                           "--preview", Path("p.png").string(), "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Posterized(source, Bytes(r.out.begin(), r.out.end()), kOddW, e, true));
    EXPECT_TRUE(fs::exists(Path("p.png")));

    Ffmpeg("-f rawvideo -pix_fmt yuyv422 -s 643x7 -i " + Quote(Path("in.yuy2").string()) +
           " -c:v ffv1 " + Quote(Path("in.mkv").string()));
    ASSERT_EQ(Tool({"--raw", "643x7", "--scale", "33", "--intensity", "65", "--codec", "ffv1",
                    "in.yuy2", "out.mkv"})
                  .status,
              0);
    EXPECT_TRUE(Posterized(source, DecodeToYuy2(Path("out.mkv")), kOddW, e, false));

    // And a file of that width to raw frames.
    ASSERT_EQ(Tool({"--scale", "33", "--intensity", "65", "in.mkv", "back.yuy2"}).status, 0);
    EXPECT_TRUE(
        Posterized(DecodeToYuy2(Path("in.mkv")), ReadBytes(Path("back.yuy2")), kOddW, e, false));
}

TEST_F(ToolTest, FileToMatroskaKeepsFrameCountTimesAndPosterizesLuma) {
    Ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 25 -c:v ffv1 " +
           Quote(Path("in.mkv").string()));
    const Result r = Tool({"--start", "0.2", "--frames", "10", "--scale", "100", "--intensity",
                           "100", "in.mkv", "out.mkv"});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<double> times = FrameTimes(Path("out.mkv"));
    ASSERT_EQ(times.size(), 10u);
    for (std::size_t i = 0; i < times.size(); ++i)
        EXPECT_NEAR(times[i], 0.2 + 0.04 * static_cast<double>(i), 1e-6) << i;

    // The source's frames 5 to 14, as ffmpeg decodes them.
    const Bytes all = DecodeToYuy2(Path("in.mkv"));
    const std::size_t frame = 2u * kW * kH;
    const Bytes source(all.begin() + 5 * frame, all.begin() + 15 * frame);
    const Bytes output = DecodeToYuy2(Path("out.mkv"));
    EXPECT_TRUE(Posterized(source, output, kW, {100, 100, KernelIsMmx()}, false));
    EXPECT_THAT(Leftovers({"in.mkv", "out.mkv"}), ::testing::IsEmpty());
}

TEST_F(ToolTest, OtherEncodersAndContainersByOption) {
    MakeRaw(4);
    const Result r = Tool({"--raw", "320x240@50", "--codec", "mpeg4", "in.yuy2", "out.avi"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> times = FrameTimes(Path("out.avi"));
    ASSERT_EQ(times.size(), 4u);
    EXPECT_NEAR(times[3], 0.06, 1e-6); // 50 fps
    const Result probe = Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "
                               "out.avi");
    EXPECT_THAT(probe.out, HasSubstr("mpeg4"));

    // Raw frames follow the output's name as files do: 4:2:0 H.264 for MP4.
    ASSERT_EQ(Tool({"--raw", "320x240", "in.yuy2", "out.mp4"}).status, 0);
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name,profile,pix_fmt -of csv=p=0 "
                    "out.mp4")
                  .out,
              "h264,High,yuv420p\n");
}

TEST_F(ToolTest, BypassAndPipesPassFramesThroughUnchanged) {
    const fs::path in = MakeRaw(3);
    const Result r = Tool({"--raw", "320x240", "--bypass", "-", "-"}, in.string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), ReadBytes(in));
}

TEST_F(ToolTest, PreviewShowsBeforeAndAfterSideBySide) {
    MakeRaw(2);
    const Result r = Tool({"--raw", "320x240", "--preview", "p.png", "in.yuy2"});
    ASSERT_EQ(r.status, 0) << r.err;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, Path("p.png").c_str()));
    EXPECT_EQ(image.width, 2u * kW);
    EXPECT_EQ(image.height, static_cast<unsigned>(kH));
    png_image_free(&image);
}

TEST_F(ToolTest, DemoWritesItsClipAndPictureUnderOut) {
    const Result r = Tool({"demo", "--frames", "6", "-q"}); // options after the command
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FrameTimes(Path("out/demo.mkv")).size(), 6u);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, Path("out/demo.png").c_str()));
    EXPECT_EQ(image.width, 2u * 640u);
    png_image_free(&image);
}

// The stored values change only when asked to.
TEST_F(ToolTest, RunValuesAreRestoredUnlessSaved) {
    ASSERT_EQ(Tool({"settings", "--scale", "80", "--intensity", "50"}).status, 0);
    EXPECT_EQ(Tool({"settings"}).out, "Scale 80\nIntensity 50\n");

    const fs::path in = MakeRaw(1);
    const Bytes source = ReadBytes(in);
    ASSERT_EQ(Tool({"--raw", "320x240", "--scale", "30", "--intensity", "100", "in.yuy2", "a.yuy2"})
                  .status,
              0);
    const bool mmx = KernelIsMmx();
    EXPECT_TRUE(Posterized(source, ReadBytes(Path("a.yuy2")), kW, {30, 100, mmx}, true));
    EXPECT_EQ(Tool({"settings"}).out, "Scale 80\nIntensity 50\n");

    // A run without values uses the stored ones.
    ASSERT_EQ(Tool({"--raw", "320x240", "in.yuy2", "b.yuy2"}).status, 0);
    EXPECT_TRUE(Posterized(source, ReadBytes(Path("b.yuy2")), kW, {80, 50, mmx}, true));

    ASSERT_EQ(Tool({"--raw", "320x240", "--scale", "30", "--save", "in.yuy2", "c.yuy2"}).status, 0);
    EXPECT_EQ(Tool({"settings"}).out, "Scale 30\nIntensity 50\n");
}

TEST_F(ToolTest, FailuresGiveAMessageAStatusAndNoOutputFile) {
    MakeRaw(2);
    Ffmpeg("-f lavfi -i sine=duration=0.2 " + Quote(Path("tone.wav").string()));
    Ffmpeg("-f lavfi -i testsrc2=size=320x240 -vf scale=321:240,format=yuv420p -frames:v 2 "
           "-c:v ffv1 " +
           Quote(Path("odd.mkv").string()));
    Ffmpeg("-f lavfi -i testsrc2=size=320x240 -frames:v 20 -c:v libx264 " +
           Quote(Path("whole.mkv").string()));
    {
        // Cut short, and damaged inside the coded pictures.
        Bytes whole = ReadBytes(Path("whole.mkv"));
        std::ofstream(Path("short.mkv"), std::ios::binary)
            .write(reinterpret_cast<const char*>(whole.data()),
                   static_cast<long>(whole.size() * 3 / 5));
        for (std::size_t i = whole.size() / 3; i < whole.size() * 2 / 3; i += 61)
            whole[i] ^= 0x5A;
        std::ofstream(Path("damaged.mkv"), std::ios::binary)
            .write(reinterpret_cast<const char*>(whole.data()), static_cast<long>(whole.size()));
        fs::remove(Path("whole.mkv"));
    }
    {
        std::ofstream(Path("junk.mkv")) << std::string(4096, 'x');
        const Bytes whole = ReadBytes(Path("in.yuy2"));
        const Bytes two(whole.begin(), whole.end() - 100);
        std::ofstream(Path("cut.yuy2"), std::ios::binary)
            .write(reinterpret_cast<const char*>(two.data()), static_cast<long>(two.size()));
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"missing.mkv", "out.mkv"}, 1, "cannot open missing.mkv"},
        {{"junk.mkv", "out.mkv"}, 1, "cannot open junk.mkv"},
        {{"tone.wav", "out.mkv"}, 1, "has no video stream"},
        {{"short.mkv", "out.mkv"}, 1, "cannot read short.mkv: it is truncated or damaged"},
        {{"damaged.mkv", "out.mkv"}, 1, "damaged"},
        {{"--codec", "libx264", "odd.mkv", "out.mp4"}, 1, "needs an even width; --codec ffv1"},
        {{"--codec", "ffv1", "odd.mkv", "out.mp4"}, 2, "the mp4 container cannot hold ffv1 video"},
        {{"--codec", "aac", "odd.mkv", "out.mkv"}, 2, "'aac' is an audio encoder"},
        {{"--video-stream", "1", "odd.mkv", "out.mkv"}, 2, "has 1 video stream; there is no"},
        {{"--raw", "320x240", "cut.yuy2", "out.mkv"}, 1, "ends inside frame 2"},
        {{"--raw", "320x240", "in.yuy2", "no-such-dir/out.mkv"}, 1, "no-such-dir/out.mkv"},
        {{"--raw", "320x240", "--codec", "nonsense", "in.yuy2", "out.mkv"},
         2,
         "unknown video encoder 'nonsense'"},
        // Choices a raw output cannot honour are refused, not dropped.
        {{"--raw", "320x240", "--format", "matroska", "in.yuy2", "-"}, 2, "not --format matroska"},
        {{"--raw", "320x240", "--codec", "ffv1", "in.yuy2", "-"}, 2, "not --codec ffv1"},
        {{"--raw", "320x240", "--codec", "libx264", "in.yuy2", "x.yuy2"}, 2, "not --codec libx264"},
        {{"--raw", "320x240", "--format", "mp4", "in.yuy2", "f.yuy2"}, 2, "not --format mp4"},
        {{"--raw", "320x240", "--codec", "raw", "in.yuy2", "r.mkv"}, 2, "not the container r.mkv"},
        {{"--scale", "101", "in.yuy2", "out.mkv"}, 2, "--scale"},
        {{"--intensity", "x", "in.yuy2", "out.mkv"}, 2, "--intensity"},
        {{"--frames", "-3", "in.yuy2", "out.mkv"}, 2, "--frames"},
        {{"--module", "/nonexistent/lib.so", "--raw", "320x240", "in.yuy2", "out.mkv"},
         1,
         "cannot load the effect module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = Tool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_THAT(r.err, HasSubstr("lumisect: "));
        EXPECT_THAT(Leftovers({"in.yuy2", "tone.wav", "odd.mkv", "junk.mkv", "cut.yuy2",
                               "short.mkv", "damaged.mkv"}),
                    ::testing::IsEmpty());
    }
}

// Raw runs never load the media plug-in; runs that need it say when it is missing.
TEST_F(ToolTest, WithoutTheMediaPlugInRawRunsWorkAndOthersSayWhatIsMissing) {
    MakeRaw(2);
    const fs::path alone = Path("bin") / "lumisect";
    fs::create_directories(alone.parent_path());
    fs::copy_file(LUMISECT_TOOL_PATH, alone);
    const std::string line = Quote(alone.string()) + " --module " + Quote(LUMISECT_MODULE_FILE) +
                             " -q --raw 320x240 in.yuy2 ";
    const Result raw = Shell(line + "out.yuy2");
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(ReadBytes(Path("out.yuy2")).size(), ReadBytes(Path("in.yuy2")).size());

    for (const std::string tail : {"out.mkv", "out.yuy2 --preview p.png"}) {
        SCOPED_TRACE(tail);
        fs::remove(Path("out.yuy2"));
        const Result r = Shell(line + tail);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("cannot find liblumisect_media.so"));
        EXPECT_THAT(Leftovers({"in.yuy2", "bin"}), ::testing::IsEmpty());
    }
}

// The file being written has no name until it is complete, so neither an
// interrupt nor a kill leaves anything behind.
TEST_F(ToolTest, InterruptOrKillLeavesNoPartialOutput) {
    const fs::path in = MakeRaw(2);
    const Bytes frames = ReadBytes(in);
    for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const std::string store = "LUMISECT_REGISTRY=" + m_store.string();
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            env.push_back(*e);
        env.push_back(const_cast<char*>(store.c_str()));
        env.push_back(nullptr);
        const std::string out = Path("out.mkv").string();
        const char* argv[] = {LUMISECT_TOOL_PATH, "--raw", "320x240", "-", out.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
        posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, LUMISECT_TOOL_PATH, &actions, nullptr, const_cast<char**>(argv),
                              env.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[0]);
        // Two frames in, then the pipe stays open: the tool waits for more,
        // with its output open in the test's folder.
        ASSERT_EQ(::write(pipeFds[1], frames.data(), frames.size()),
                  static_cast<ssize_t>(frames.size()));
        const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
        bool writing = false;
        for (int i = 0; i < 250 && !writing; ++i) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(fds, ec)) {
                const std::string target = fs::read_symlink(e.path(), ec).string();
                writing |= !ec && target.rfind(m_dir.string() + "/", 0) == 0 &&
                           target.find("in.yuy2") == std::string::npos &&
                           target.find("store.reg") == std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(writing);
        ::kill(pid, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(pipeFds[1]);
        if (signal == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status));
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            // 128 and the signal, as a shell reports it.
            EXPECT_EQ(WEXITSTATUS(status), signal == SIGTERM ? 143 : 130);
        }
        EXPECT_THAT(Leftovers({"in.yuy2"}), ::testing::IsEmpty());
    }
}

// Killed once the finished output has its temporary name and before it
// replaces the old one (strace turns the rename into a SIGKILL): the old
// output stays whole, and the next run in the folder removes what was left.
TEST_F(ToolTest, AKillBeforeTheRenameLeavesWhatTheNextRunRemoves) {
    if (Shell("strace -f -o /dev/null true").status != 0)
        GTEST_SKIP()
            << "strace is missing or may not trace here (scripts/bootstrap.sh installs it)";
    MakeRaw(5, 64, 48);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* output;
    };
    const Case cases[] = {
        {"remuxed", {"--raw", "64x48", "in.yuy2", "in.mkv"}, ""}, // the input of the next
        {"remuxed", {"-q", "--frames", "5", "--scale", "90", "in.mkv", "out.mkv"}, "out.mkv"},
        {"raw", {"-q", "--raw", "64x48", "--scale", "90", "in.yuy2", "out.yuy2"}, "out.yuy2"},
        {"preview", {"-q", "--preview", "p.png", "in.mkv"}, "p.png"},
    };
    for (const Case& c : cases) {
        if (!*c.output) {
            ASSERT_EQ(Tool(c.args).status, 0);
            continue;
        }
        SCOPED_TRACE(c.name);
        std::ofstream(Path(c.output)) << "old";
        std::string line = "strace -f -o /dev/null -e inject=rename:signal=SIGKILL:when=1 " +
                           Quote(LUMISECT_TOOL_PATH);
        for (const auto& a : c.args)
            line += " " + Quote(a);
        const Result killed = Shell(line);
        EXPECT_NE(killed.status, 0);
        EXPECT_EQ(ReadText(Path(c.output)), "old");
        // Left behind, until the next run.
        EXPECT_THAT(Leftovers({"in.yuy2", "in.mkv", c.output}), ::testing::SizeIs(1));
        const Result next = Tool(c.args);
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_NE(ReadText(Path(c.output)), "old");
        EXPECT_THAT(Leftovers({"in.yuy2", "in.mkv", c.output}), ::testing::IsEmpty());
        fs::remove(Path(c.output));
    }
}

TEST_F(ToolTest, ProgressLineOnlyOnATerminal) {
    MakeRaw(3);
    const Result quiet = Tool({"--raw", "320x240", "in.yuy2", "out.yuy2"});
    ASSERT_EQ(quiet.status, 0);
    EXPECT_THAT(quiet.err, Not(HasSubstr("fps")));

    // Under a pseudo-terminal the line shows the count and the rate.
    const Result tty =
        Shell("script -qec " + Quote(Quote(LUMISECT_TOOL_PATH) + " --raw 320x240 in.yuy2 t.yuy2") +
              " /dev/null");
    ASSERT_EQ(tty.status, 0) << tty.err;
    EXPECT_THAT(tty.out, HasSubstr("frame 3/3"));
    EXPECT_THAT(tty.out, HasSubstr("fps"));
}

// An existing output is replaced as before (scripts rely on it), and a
// terminal is told so; an output that is new gets no such line.
TEST_F(ToolTest, ReplacingAnOutputIsSaidOnATerminalOnly) {
    MakeRaw(1);
    std::ofstream(Path("old.yuy2")) << "old";
    const Result quiet = Tool({"--bypass", "--raw", "320x240", "in.yuy2", "old.yuy2"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(ReadBytes(Path("old.yuy2")), ReadBytes(Path("in.yuy2")));

    const auto underTerminal = [&](const std::string& output) {
        return Shell(
            "script -qec " +
            Quote(Quote(LUMISECT_TOOL_PATH) + " -q --bypass --raw 320x240 in.yuy2 " + output) +
            " /dev/null");
    };
    std::ofstream(Path("old.yuy2")) << "old";
    const Result replaced = underTerminal("old.yuy2");
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_THAT(replaced.out, HasSubstr("old.yuy2 exists and is replaced"));
    EXPECT_EQ(ReadBytes(Path("old.yuy2")), ReadBytes(Path("in.yuy2")));
    const Result fresh = underTerminal("new.yuy2");
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_THAT(fresh.out, Not(HasSubstr("replaced")));
}

TEST_F(ToolTest, HelpAndVersion) {
    const Result help = Tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("--preview"));
    EXPECT_THAT(help.out, HasSubstr("unless --save is given"));
    // True for a build tree and an installation alike.
    EXPECT_THAT(help.out, HasSubstr("the build tree's, or the installed one"));
    const Result version = Tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, ::testing::StartsWith("lumisect "));
}

} // namespace

namespace {

TEST_F(ToolTest, ListEffectsFindsTheModuleByItsCategoryOnceRegistered) {
    const Result before = Tool({"--list-effects"});
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_THAT(before.out, Not(HasSubstr("{CD5E2918-D0B6-4B12-9C35-CF8B64FCD137}")));

    ASSERT_EQ(Tool({"register"}).status, 0);
    const Result listed = Tool({"--list-effects"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::string upper = listed.out;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_THAT(upper, HasSubstr("{CD5E2918-D0B6-4B12-9C35-CF8B64FCD137}  QUORVANE ABSTRACT"));

    ASSERT_EQ(Tool({"unregister"}).status, 0);
    EXPECT_THAT(Tool({"--list-effects"}).out,
                Not(HasSubstr("{CD5E2918-D0B6-4B12-9C35-CF8B64FCD137}")));
}

} // namespace

namespace {

// The effect stores its values when it is released and has no result for it:
// the tool reads the store back and tells the truth, leaving a store it
// cannot read exactly as it was.
TEST_F(ToolTest, ChangesTheStoreCannotTakeAreReportedAndTheFileIsKept) {
    std::ofstream(Path("in.yuy2"), std::ios::binary) << std::string(2 * kW * kH, '\x40');
    const struct {
        const char* what;
        std::string store;
        const char* reason;
    } stores[] = {
        {"not a registry file", "[HKEY_CURRENT_USER\\A]\n", "(line 1: not a registry file)"},
        {"UTF-16 with half a surrogate pair", std::string("\xFF\xFEW\0\x00\xDC", 6),
         "(line 1: not UTF-16 text)"},
    };
    const struct {
        std::vector<std::string> args;
        const char* message;
    } commands[] = {
        {{"settings", "--scale", "55", "--intensity", "44"},
         "Scale 55 and Intensity 44 could not be stored: "},
        {{"settings", "--intensity", "100"}, "Scale 100 and Intensity 100 could not be stored: "},
        {{"-q", "--raw", "320x240", "--scale", "30", "--save", "in.yuy2", "out.yuy2"},
         "the output is complete, but Scale 30 and Intensity 100 could not be stored: "},
        {{"register"}, "DllRegisterServer failed (0x"},
    };
    for (const auto& store : stores) {
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(store.what) + ": " + command.args.front());
            std::ofstream(m_store, std::ios::binary | std::ios::trunc) << store.store;
            fs::remove(Path("out.yuy2"));
            const Result r = Tool(command.args);
            EXPECT_EQ(r.status, 1);
            EXPECT_THAT(r.err, HasSubstr(command.message));
            EXPECT_THAT(r.err, HasSubstr(m_store.string() + " cannot be parsed " + store.reason +
                                         " and was left unchanged"));
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(ReadText(m_store), store.store);
            const bool ran = command.args.back() == "out.yuy2";
            EXPECT_EQ(ReadText(Path("out.yuy2")).size(), ran ? 2u * kW * kH : 0u)
                << "a run's output is kept";
        }
        // Reading alone shows the defaults the effect starts with, and says why.
        SCOPED_TRACE(std::string(store.what) + ": settings");
        const Result shown = Tool({"settings"});
        EXPECT_EQ(shown.status, 0);
        EXPECT_EQ(shown.out, "Scale 100\nIntensity 100\n");
        EXPECT_THAT(shown.err, HasSubstr(m_store.string() + " cannot be parsed " + store.reason));
        EXPECT_THAT(shown.err, HasSubstr("these are the values the effect starts with"));
        EXPECT_EQ(ReadText(m_store), store.store);
    }
}

// The store file as the registry editor exports it by default (UTF-16LE with
// a byte-order mark, CR LF) is read, changed and kept in that form.
TEST_F(ToolTest, AnEditorsUtf16ExportServesAsTheStore) {
    fs::copy_file(fs::path(LUMISECT_SOURCE_DIR) / "tests/platform/data/editor-export-utf16.reg",
                  m_store);
    EXPECT_EQ(Tool({"settings"}).out, "Scale 55\nIntensity 44\n");
    const Result set = Tool({"settings", "--scale", "20"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "Scale 20\nIntensity 44\n");
    EXPECT_EQ(Tool({"settings"}).out, "Scale 20\nIntensity 44\n");
    const Result reg = Tool({"register"});
    ASSERT_EQ(reg.status, 0) << reg.err;
    EXPECT_THAT(Tool({"--list-effects"}).out, HasSubstr("Quorvane Abstract"));

    const std::string file = ReadText(m_store);
    EXPECT_EQ(file.substr(0, 2), "\xFF\xFE");
    // The editor's other values are still there, spelled in UTF-16 ("Zürich").
    EXPECT_THAT(file, HasSubstr(std::string("Z\0\xFC\0r\0i\0c\0h\0", 12)));
    EXPECT_THAT(file, HasSubstr(std::string("\r\0\n\0", 4)));
}

// A full disk, as a file size limit the tool runs under: the message names
// the store's file and the cause, for a change of settings and for
// registration, and the file stays as it was.
TEST_F(ToolTest, AFullDiskIsNamedWithTheStoresFileAndTheCause) {
    // Larger than the limit, so that no new copy of it fits.
    std::string padding = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Padding]\n";
    for (int i = 0; i < 100; ++i)
        padding += "\"p" + std::to_string(i) + "\"=\"" + std::string(60, 'x') + "\"\n";
    // A registration of another copy of the module, where registering this
    // one changes values of keys that are there already.
    std::ofstream(m_store, std::ios::binary) << padding;
    ASSERT_EQ(Tool({"register"}).status, 0);
    std::string elsewhere = ReadText(m_store);
    for (std::size_t at; (at = elsewhere.find(LUMISECT_MODULE_FILE)) != std::string::npos;)
        elsewhere.replace(at, std::strlen(LUMISECT_MODULE_FILE), "/elsewhere/liblumisect.so");

    const struct {
        const char* what;
        const std::string& store;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"settings",
         padding,
         {"settings", "--scale", "55", "--intensity", "44"},
         "Scale 55 and Intensity 44 could not be stored: "},
        {"new registration", padding, {"register"}, "DllRegisterServer failed (0x800703F8); "},
        {"changed registration",
         elsewhere,
         {"register"},
         "DllRegisterServer failed (0x800703F8); "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(m_store, std::ios::binary | std::ios::trunc) << c.store;
        // The limit is the tool's alone; the signal it would get is ignored,
        // so that its writes fail as on a full disk.
        std::string line = "sh -c " + Quote("trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\"") + " " +
                           Quote(LUMISECT_TOOL_PATH);
        for (const auto& a : c.args)
            line += " " + Quote(a);
        const Result r = Shell(line);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr(c.message + m_store.string() +
                                     " cannot be written (File too large) and was left unchanged"));
        EXPECT_EQ(ReadText(m_store), c.store);
        EXPECT_THAT(Leftovers({}), ::testing::IsEmpty());
    }
}

// Writers at once: each stores its own pair whole and says so; a later
// writer's pair replacing it is no failure of the earlier one.
TEST_F(ToolTest, ConcurrentWritersEachSucceedAndLeaveAWholePair) {
    constexpr int kWriters = 8, kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        std::string line;
        for (int w = 1; w <= kWriters; ++w) {
            const std::string n = std::to_string(w);
            line += "(" + Quote(LUMISECT_TOOL_PATH) + " settings --scale " +
                    std::to_string(w * 10) + " --intensity " + std::to_string(w * 10 + 5) +
                    " >out." + n + " 2>err." + n + "; echo $? >status." + n + ") & ";
        }
        ASSERT_EQ(Shell("sh -c " + Quote(line + "wait")).status, 0);
        for (int w = 1; w <= kWriters; ++w) {
            const std::string n = std::to_string(w);
            SCOPED_TRACE("round " + std::to_string(round) + ", writer " + n);
            EXPECT_EQ(ReadText(Path("status." + n)), "0\n");
            EXPECT_EQ(ReadText(Path("err." + n)), "");
            EXPECT_EQ(ReadText(Path("out." + n)), "Scale " + std::to_string(w * 10) +
                                                      "\nIntensity " + std::to_string(w * 10 + 5) +
                                                      "\n");
        }
        const Result shown = Tool({"settings"});
        int scale = -1, intensity = -1;
        ASSERT_EQ(std::sscanf(shown.out.c_str(), "Scale %d\nIntensity %d", &scale, &intensity), 2)
            << shown.out;
        EXPECT_EQ(intensity, scale + 5) << "a pair of two writers";
    }
}

} // namespace

namespace {

// Another name for the input or for the output is still the same file: the
// run is refused before anything is written.
TEST_F(ToolTest, OutputOrPreviewNamingAnExistingFileTwiceIsRefused) {
    const fs::path in = MakeRaw(1);
    const Bytes source = ReadBytes(in);
    fs::create_symlink("in.yuy2", Path("link.yuy2"));
    fs::create_hard_link(in, Path("hard.yuy2"));
    std::ofstream(Path("old.yuy2")) << "keep";
    // A folder link, a ".." and a link whose ".." leads elsewhere.
    fs::create_directory(Path("sub"));
    fs::create_directory_symlink(".", Path("alias"));
    fs::create_directories(Path("elsewhere/deep"));
    fs::create_directory_symlink("elsewhere/deep", Path("jump"));
    const std::vector<std::string> cases[] = {
        {"./in.yuy2"},
        {"link.yuy2"},
        {"hard.yuy2"},
        {"alias/in.yuy2"},
        {"sub/../in.yuy2"},
        {"./alias/sub/../alias/in.yuy2"},
        {"out.yuy2", "--preview", "in.yuy2"},
        {"old.yuy2", "--preview", "./old.yuy2"},
        {"new.yuy2", "--preview", "new.yuy2"},
        {"new.yuy2", "--preview", "alias/new.yuy2"},
        {"new.yuy2", "--preview", "sub/../new.yuy2"},
    };
    for (const auto& tail : cases) {
        SCOPED_TRACE(tail[0] + (tail.size() > 1 ? " --preview " + tail[2] : ""));
        std::vector<std::string> args = {"--raw", "320x240", "in.yuy2"};
        args.insert(args.end(), tail.begin(), tail.end());
        const Result r = Tool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, HasSubstr("same file"));
        EXPECT_EQ(ReadBytes(in), source);
        EXPECT_EQ(ReadText(Path("old.yuy2")), "keep");
        EXPECT_THAT(Leftovers({"in.yuy2", "link.yuy2", "hard.yuy2", "old.yuy2", "alias", "jump"}),
                    ::testing::IsEmpty());
        EXPECT_TRUE(fs::is_empty(Path("sub")));
    }
    // The system resolves the link before "..": this is elsewhere/in.yuy2.
    const Result r = Tool({"-q", "--raw", "320x240", "in.yuy2", "jump/../in.yuy2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(Path("elsewhere/in.yuy2")), source.size());
    EXPECT_EQ(ReadBytes(in), source);
}

// A bind mount shows the input's folder under another path: the same file
// still. Needs the right to mount, in a mount namespace of the test's own.
TEST_F(ToolTest, TheInputThroughABindMountOfItsFolderIsRefused) {
    fs::create_directories(Path("src"));
    fs::create_directories(Path("view"));
    fs::rename(MakeRaw(1), Path("src/in.yuy2"));
    const Bytes source = ReadBytes(Path("src/in.yuy2"));
    const std::string mount = "unshare -m sh -c 'mount --bind src view && ";
    if (::geteuid() != 0 || Shell(mount + "test -f view/in.yuy2'").status != 0)
        GTEST_SKIP() << "bind mounts need root and unshare -m; not available here";
    const Result r = Shell(mount + "exec " + Quote(LUMISECT_TOOL_PATH) +
                           " -q --raw 320x240 src/in.yuy2 view/in.yuy2'");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr("same file"));
    EXPECT_EQ(ReadBytes(Path("src/in.yuy2")), source);
}

// Names up to what the folder takes work, for the media plug-in's output
// and raw output alike; a longer name, for the output or the preview, is
// refused before any work: before the input is even opened.
TEST_F(ToolTest, LongOutputNamesWorkAndALongerOneIsRefusedBeforeAnyWork) {
    MakeRaw(2);
    for (const std::string ext : {".mkv", ".yuy2"})
        for (const std::size_t length : {240u, 250u, 255u}) {
            const std::string name = std::string(length - ext.size(), 'n') + ext;
            SCOPED_TRACE(std::to_string(length) + ext);
            const Result r = Tool({"-q", "--raw", "320x240", "in.yuy2", name});
            EXPECT_EQ(r.status, 0) << r.err;
            if (ext == ".mkv")
                EXPECT_EQ(FrameTimes(Path(name)).size(), 2u);
            else
                EXPECT_EQ(fs::file_size(Path(name)), 2u * kW * kH * 2);
            EXPECT_THAT(Leftovers({"in.yuy2", name}), ::testing::IsEmpty());
            fs::remove(Path(name));
        }
    const std::string tooLong = std::string(252, 'n') + ".mkv";
    Result r = Tool({"--raw", "320x240", "missing.yuy2", tooLong});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("its name is 256 bytes long, and its folder takes 255 at most"));
    EXPECT_THAT(r.err, Not(HasSubstr("missing.yuy2")));
    r = Tool(
        {"--raw", "320x240", "in.yuy2", "out.mkv", "--preview", std::string(252, 'p') + ".png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("256 bytes long"));
    EXPECT_THAT(Leftovers({"in.yuy2"}), ::testing::IsEmpty());
}

} // namespace

namespace {

// Only a plain file is replaced: a pipe gets the frames, a link keeps
// pointing at its file, a directory is refused.
TEST_F(ToolTest, OutputsThatAreNotPlainFilesAreWrittenNotReplaced) {
    const fs::path in = MakeRaw(2);
    const Bytes source = ReadBytes(in);
    const std::string tool = Quote(LUMISECT_TOOL_PATH) + " -q --raw 320x240 --bypass in.yuy2 ";

    ASSERT_EQ(::mkfifo(Path("pipe.yuy2").c_str(), 0600), 0);
    const Result piped = Shell("sh -c " + Quote("timeout 20 cat pipe.yuy2 >got.yuy2 & " + tool +
                                                "pipe.yuy2; s=$?; wait; exit $s"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(fs::is_fifo(Path("pipe.yuy2")));
    EXPECT_EQ(ReadBytes(Path("got.yuy2")), source);

    fs::create_directory(Path("sub"));
    std::ofstream(Path("sub/target.yuy2")) << "old";
    fs::create_symlink("sub/target.yuy2", Path("link.yuy2"));
    const Result linked = Shell(tool + "link.yuy2");
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_TRUE(fs::is_symlink(Path("link.yuy2")));
    EXPECT_EQ(ReadBytes(Path("sub/target.yuy2")), source);
    EXPECT_THAT(Leftovers({"in.yuy2", "pipe.yuy2", "got.yuy2", "link.yuy2"}), ::testing::IsEmpty());

    const Result dir = Shell(tool + "sub");
    EXPECT_EQ(dir.status, 1);
    EXPECT_THAT(dir.err, HasSubstr("sub: it is a directory"));
    EXPECT_TRUE(fs::is_directory(Path("sub")));
    std::vector<std::string> inside;
    for (const auto& e : fs::directory_iterator(Path("sub")))
        inside.push_back(e.path().filename().string());
    EXPECT_EQ(inside, std::vector<std::string>{"target.yuy2"});
}

} // namespace

namespace {

// A link to nothing yet gets its file made where it points, read from the
// link's own folder, as a shell's redirection would; the link stays.
TEST_F(ToolTest, ALinkToNothingGetsItsTargetCreated) {
    const Bytes source = ReadBytes(MakeRaw(2));
    fs::create_directories(Path("sub/deeper"));
    struct Case {
        const char* link;
        const char* pointsAt;
        const char* created;
    };
    const Case cases[] = {
        {"sub/rel.yuy2", "made.yuy2", "sub/made.yuy2"},
        {"sub/up.yuy2", "../top.yuy2", "top.yuy2"},
        {"sub/chain.yuy2", "deeper/next.yuy2", "sub/deeper/end.yuy2"},
        {"abs.mkv", "", "sub/abs-target.mkv"},
    };
    // The chain's second link, itself relative to its own folder.
    fs::create_symlink("end.yuy2", Path("sub/deeper/next.yuy2"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        fs::create_symlink(*c.pointsAt ? fs::path(c.pointsAt) : Path(c.created), Path(c.link));
        const Result r = Tool({"-q", "--raw", "320x240", "--bypass", "in.yuy2", c.link});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_symlink(Path(c.link)));
        ASSERT_TRUE(fs::is_regular_file(Path(c.created)));
        if (std::string(c.link).find(".yuy2") != std::string::npos)
            EXPECT_EQ(ReadBytes(Path(c.created)), source);
        else
            EXPECT_EQ(DecodeToYuy2(Path(c.created)), source);
    }
    // One that leads into a folder that is not there fails and makes nothing.
    fs::create_symlink("nowhere/x.yuy2", Path("lost.yuy2"));
    const Result lost = Tool({"-q", "--raw", "320x240", "in.yuy2", "lost.yuy2"});
    EXPECT_EQ(lost.status, 1);
    EXPECT_THAT(lost.err, HasSubstr("lost.yuy2"));
    EXPECT_TRUE(fs::is_symlink(Path("lost.yuy2")));
    EXPECT_FALSE(fs::exists(Path("nowhere")));
}

// An output written over an existing file keeps that file's permissions.
TEST_F(ToolTest, ReplacedOutputsKeepTheirPermissions) {
    MakeRaw(2);
    for (const char* name : {"out.yuy2", "out.mkv"})
        for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0755)}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(static_cast<int>(mode)));
            std::ofstream(Path(name)) << "old";
            fs::permissions(Path(name), mode);
            const Result r = Tool({"-q", "--raw", "320x240", "in.yuy2", name});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_GT(fs::file_size(Path(name)), 3u);
            EXPECT_EQ(fs::status(Path(name)).permissions() & fs::perms::mask, mode);
            struct stat st {};
            ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, ::geteuid());
        }
}

// A run that fails leaves no video behind and stores nothing, --save or not.
TEST_F(ToolTest, AFailedRunKeepsNeitherItsVideoNorItsValues) {
    MakeRaw(2);
    {
        const Bytes whole = ReadBytes(Path("in.yuy2"));
        std::ofstream(Path("cut.yuy2"), std::ios::binary)
            .write(reinterpret_cast<const char*>(whole.data()),
                   static_cast<long>(whole.size() - 9));
    }
    ASSERT_EQ(Tool({"settings", "--scale", "80", "--intensity", "50"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"--preview", "no-such-dir/p.png", "in.yuy2", "out.yuy2"}, 1, "no-such-dir/p.png"},
        {{"--preview", "no-such-dir/p.png", "in.yuy2", "out.mkv"}, 1, "no-such-dir/p.png"},
        {{"--scale", "33", "--save", "--codec", "nosuch", "in.yuy2", "x.mkv"}, 2, "nosuch"},
        {{"--scale", "33", "--intensity", "20", "--save", "cut.yuy2", "x.yuy2"}, 1, "ends inside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"-q", "--raw", "320x240"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Tool(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_THAT(Leftovers({"in.yuy2", "cut.yuy2"}), ::testing::IsEmpty());
        EXPECT_EQ(Tool({"settings"}).out, "Scale 80\nIntensity 50\n");
    }
}

} // namespace

namespace {

// Encoders that take only a frame-rate tick still get the input's frames at
// their times, whatever time base the input's container had.
TEST_F(ToolTest, EncodersWithTheirOwnTimeBaseKeepFramesAndTimes) {
    for (const char* clip : {"in.ts", "in.mp4"})
        Ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 6 -c:v mpeg4 " +
               Quote(Path(clip).string()));
    struct Case {
        const char* input;
        const char* codec;
        const char* output;
    };
    for (const Case& c : {Case{"in.ts", "mpeg4", "out.mkv"}, Case{"in.mp4", "mpeg2video", "out.ts"},
                          Case{"in.ts", "mpeg2video", "out.mkv"}}) {
        SCOPED_TRACE(std::string(c.input) + " " + c.codec);
        const Result r = Tool({"-q", "--codec", c.codec, c.input, c.output});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<double> in = FrameTimes(Path(c.input)), out = FrameTimes(Path(c.output));
        ASSERT_EQ(out.size(), 6u);
        ASSERT_EQ(in.size(), 6u);
        for (std::size_t i = 1; i < out.size(); ++i)
            EXPECT_NEAR(out[i] - out[0], in[i] - in[0], 1e-3) << i;
        fs::remove(Path(c.output));
    }
}

} // namespace

namespace {

// --start counts from the input's first time, which need not be 0; the
// frames keep their times.
TEST_F(ToolTest, StartCountsFromTheInputsFirstTime) {
    Ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -c:v mpeg4 " +
           Quote(Path("in.ts").string()));
    const std::vector<double> in = FrameTimes(Path("in.ts"));
    ASSERT_EQ(in.size(), 50u);
    ASSERT_GT(in[0], 0.5); // the case that matters: a stream that does not start at 0
    const Result r = Tool({"-q", "--start", "1", "in.ts", "out.mkv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> out = FrameTimes(Path("out.mkv"));
    ASSERT_EQ(out.size(), 25u);
    EXPECT_NEAR(out[0], in[25], 1e-3);
}

} // namespace

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace {

class FaithfulTest : public ToolTest {
protected:
    // ffprobe's compact report of `entries` (e.g. "stream=width,height").
    std::string Probe(const std::string& file, const std::string& entries,
                      const std::string& select = "") const {
        const Result r =
            Shell("ffprobe -v error " + (select.empty() ? "" : "-select_streams " + select + " ") +
                  "-show_entries " + Quote(entries) + " -of compact " + Quote(file));
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // Every frame as ffmpeg decodes it, in `format`, no frame added or dropped.
    Bytes Decode(const std::string& file, const std::string& format,
                 const std::string& map = "0:v:0") const {
        const fs::path raw = Path("decoded.raw");
        Ffmpeg("-i " + Quote(file) + " -map " + map +
               " -fps_mode passthrough -f rawvideo -pix_fmt " + format + " " + Quote(raw.string()));
        Bytes b = ReadBytes(raw);
        fs::remove(raw);
        return b;
    }
    // The payload of every packet of the streams `map` selects, in order.
    Bytes Packets(const std::string& file, const std::string& map) const {
        const fs::path raw = Path("packets.bin");
        Ffmpeg("-i " + Quote(file) + " -map " + map + " -c copy -f data " + Quote(raw.string()));
        Bytes b = ReadBytes(raw);
        fs::remove(raw);
        return b;
    }
};

// Luma samples as the effect's arithmetic says (the Scale split of the
// picture's own width, odd or even), every other byte (chroma, alpha) exactly
// the input's.
::testing::AssertionResult OnlyLumaChanged(const Bytes& in, const Bytes& out, const char* format,
                                           int w, int h, const Expectation& e) {
    const AVPixelFormat fmt = av_get_pix_fmt(format);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    int linesizes[4] = {};
    if (!d || av_image_fill_linesizes(linesizes, fmt, w) < 0)
        return ::testing::AssertionFailure() << "no layout for " << format;
    const int frame = av_image_get_buffer_size(fmt, w, h, 1);
    if (in.size() != out.size() || in.empty() || in.size() % frame != 0)
        return ::testing::AssertionFailure()
               << "sizes " << in.size() << " and " << out.size() << " for frames of " << frame;
    const AVComponentDescriptor& y = d->comp[0];
    const std::size_t start = e.Start(w);
    std::size_t at = 0;
    for (std::size_t f = 0; f < in.size() / frame; ++f)
        for (int p = 0; p < 4 && linesizes[p] > 0; ++p) {
            const int lines = p == 1 || p == 2 ? -((-h) >> d->log2_chroma_h) : h;
            for (int line = 0; line < lines; ++line)
                for (int x = 0; x < linesizes[p]; ++x, ++at) {
                    const bool luma = p == y.plane && x % y.step == y.offset && x / y.step < w;
                    const std::size_t sample = static_cast<std::size_t>(x / y.step);
                    const unsigned char want =
                        luma && 2 * sample >= start ? e.Luma(in[at]) : in[at];
                    if (out[at] != want)
                        return ::testing::AssertionFailure()
                               << "frame " << f << " plane " << p << " line " << line << " byte "
                               << x << (luma ? " (luma)" : "") << ": in " << int(in[at]) << ", out "
                               << int(out[at]) << ", expected " << int(want);
                }
        }
    return ::testing::AssertionSuccess();
}

// Each input as made by ffmpeg, to FFV1: size, pixel format, aspect ratio,
// colour tags, chroma location, field order, rate and times as they were;
// the chroma and alpha bytes the decoded input's own, the luma posterized.
TEST_F(FaithfulTest, ThePictureComesOutAsItCameIn) {
    struct Case {
        const char* name;
        const char* make; // ffmpeg options after the test source
        const char* file;
        int w, h;
        const char* format;
        const char* notice; // of a conversion, or ""
    };
    const Case cases[] = {
        {"anamorphic 4:2:0 H.264, BT.709 limited",
         "-vf setsar=32/27 -c:v libx264 -pix_fmt yuv420p -color_range tv -colorspace bt709 "
         "-color_primaries bt709 -color_trc bt709",
         "in.mp4", 320, 240, "yuv420p", ""},
        {"odd size, 4:2:0, interlaced bottom field first",
         "-vf scale=321:241 -c:v ffv1 -pix_fmt yuv420p -field_order bb", "in.mkv", 321, 241,
         "yuv420p", ""},
        {"4:2:2 full range, BT.2020 PQ, top-left chroma",
         "-c:v ffv1 -pix_fmt yuv422p -color_range pc -colorspace bt2020nc -color_primaries "
         "bt2020 -color_trc smpte2084 -chroma_sample_location topleft",
         "in.mkv", 320, 240, "yuv422p", ""},
        {"4:4:4 with alpha", "-vf format=yuva444p -c:v ffv1", "in.mkv", 320, 240, "yuva444p", ""},
        {"gray, odd width", "-vf scale=99:40,format=gray -c:v ffv1", "in.mkv", 99, 40, "gray", ""},
        {"nv12, semi-planar", "-c:v rawvideo -pix_fmt nv12", "in.nut", 320, 240, "nv12",
         "converting nv12 to yuv420p for the ffv1 encoder"},
        {"uyvy422, packed", "-c:v rawvideo -pix_fmt uyvy422", "in.nut", 320, 240, "uyvy422",
         "converting uyvy422 to yuv422p for the ffv1 encoder"},
        // The same bytes as yuv420p with a full-range tag: relabelled, not rescaled.
        {"full-range MJPEG, odd size", "-vf scale=33:25,setsar=1 -c:v mjpeg -pix_fmt yuvj420p",
         "in.avi", 33, 25, "yuvj420p", ""},
    };
    const bool mmx = KernelIsMmx();
    const std::string fields = "stream=width,height,sample_aspect_ratio,color_range,color_space,"
                               "color_primaries,color_transfer,chroma_location,field_order,"
                               "r_frame_rate";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Path(c.file).string(), out = Path("out.mkv").string();
        Ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 6 " + std::string(c.make) +
               " " + Quote(in));
        const Result r = Tool({"-q", "--scale", "60", "--intensity", "70", in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        if (*c.notice)
            EXPECT_THAT(r.err, HasSubstr(c.notice));
        else
            EXPECT_EQ(r.err, "");
        EXPECT_EQ(Probe(out, fields, "v"), Probe(in, fields, "v"));
        if (!*c.notice) {
            const std::string format = Probe(in, "stream=pix_fmt", "v");
            EXPECT_EQ(Probe(out, "stream=pix_fmt", "v"),
                      format == "stream|pix_fmt=yuvj420p\n" ? "stream|pix_fmt=yuv420p\n" : format);
        }
        EXPECT_EQ(FrameTimes(out), FrameTimes(in));
        EXPECT_TRUE(OnlyLumaChanged(Decode(in, c.format), Decode(out, c.format), c.format, c.w, c.h,
                                    {60, 70, mmx}));
        fs::remove(in);
        fs::remove(out);
    }
}

// An encoder that can code fields is asked to, so each picture is coded as
// fields in the input's order (MP4 has no field order of its own).
TEST_F(FaithfulTest, InterlacedInputStaysInterlacedThroughLibx264) {
    struct Case {
        const char* order;
        const char* frame; // interlaced_frame, top_field_first
    };
    const Case cases[] = {
        {"tt", "interlaced_frame=1|top_field_first=1"},
        {"bb", "interlaced_frame=1|top_field_first=0"},
        {"progressive", "interlaced_frame=0|top_field_first=0"},
    };
    const std::string in = Path("in.mkv").string(), out = Path("out.mp4").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        Ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 6 -c:v ffv1 -field_order " +
               std::string(c.order) + " " + Quote(in));
        const Result r = Tool({"-q", "--codec", "libx264", in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string frames = Probe(out, "frame=interlaced_frame,top_field_first", "v");
        std::size_t matching = 0;
        for (std::size_t at = frames.find(c.frame); at != std::string::npos;
             at = frames.find(c.frame, at + 1))
            ++matching;
        EXPECT_EQ(matching, 6u) << frames;
        EXPECT_EQ(FrameTimes(out), FrameTimes(in));
    }
}

// FFV1, the default, codes pictures too small for its usual slices with fewer.
TEST_F(FaithfulTest, TinyPicturesEncodeWithTheDefaultCodec) {
    struct Case {
        int w, h;
        const char* format;
    };
    const Case cases[] = {
        {1, 1, "yuv420p"}, {1, 1, "yuv444p"},   {2, 1, "yuv444p"}, {3, 1, "yuv444p"},
        {3, 1, "yuv420p"}, {1, 5, "gray"},      {2, 2, "yuv444p"}, {3, 3, "yuv420p"},
        {5, 3, "yuv420p"}, {13, 13, "yuv420p"},
    };
    const std::string in = Path("in.nut").string(), out = Path("out.mkv").string();
    for (const Case& c : cases) {
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        SCOPED_TRACE(size + " " + c.format);
        Ffmpeg("-f lavfi -i testsrc2=size=16x16:rate=25 -frames:v 3 -vf scale=" + size +
               ",format=" + c.format + " -c:v rawvideo " + Quote(in));
        const Result r = Tool({"-q", "--scale", "100", "--intensity", "100", in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Probe(out, "stream=codec_name,width,height,pix_fmt", "v"),
                  "stream|codec_name=ffv1|width=" + std::to_string(c.w) +
                      "|height=" + std::to_string(c.h) + "|pix_fmt=" + c.format + "\n");
        EXPECT_TRUE(OnlyLumaChanged(Decode(in, c.format), Decode(out, c.format), c.format, c.w, c.h,
                                    {100, 100, KernelIsMmx()}));
    }
}

// All streams go along: audio bit for bit with its times, subtitles as they
// are or converted to the output's text format, attachments where the
// container holds them, chapters, tags and dispositions; what the output
// cannot hold is named. -an and -sn leave streams out as in ffmpeg.
TEST_F(FaithfulTest, EveryOtherStreamGoesAlong) {
    {
        std::ofstream(Path("subs.srt")) << "1\n00:00:00,500 --> 00:00:01,200\nHello\n\n"
                                           "2\n00:00:01,300 --> 00:00:01,900\nWorld\n";
        std::ofstream(Path("meta.txt"))
            << ";FFMETADATA1\ntitle=A clip\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\n"
               "title=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n";
        std::ofstream(Path("font.ttf")) << "not really a font";
    }
    Ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=f=440:r=48000 -i subs.srt "
           "-i meta.txt -map 0 -map 1 -map 2 -map_metadata 3 -map_chapters 3 -t 2 -c:v libx264 "
           "-pix_fmt yuv420p -c:a aac -c:s srt -metadata:s:v title=Picture -metadata:s:a "
           "language=fra -metadata:s:a title=French -metadata:s:s language=eng -disposition:s:0 "
           "forced -attach font.ttf -metadata:s:t mimetype=application/x-truetype-font in.mkv");
    // With a cover picture.
    Ffmpeg("-f lavfi -i testsrc2=size=64x64 -frames:v 1 cover.png");
    Ffmpeg("-i in.mkv -i cover.png -map 0:v -map 0:a -map 0:s -map 1 -c:v copy -c:a copy -c:s "
           "mov_text -c:v:1 png -disposition:v:1 attached_pic in.mp4");
    struct Case {
        const char* input;
        std::vector<std::string> options;
        const char* output;
        const char* streams; // codec names in order
        std::vector<const char*> notices;
    };
    const Case cases[] = {
        {"in.mkv", {}, "out.mkv", "ffv1 aac subrip ttf", {}},
        {"in.mkv",
         {"--codec", "libx264"},
         "out.mp4",
         "h264 aac mov_text bin_data",
         {"converting stream 2 (subtitle, subrip, language eng) to mov_text",
          "stream 3 (attachment, ttf) left out: the mp4 container cannot hold it"}},
        {"in.mp4",
         {},
         "out.mkv",
         "ffv1 aac ass png",
         {"converting stream 2 (subtitle, mov_text, language eng) to ass"}},
        {"in.mkv", {"-an", "-sn"}, "out.mkv", "ffv1 ttf", {}},
    };
    const Bytes audio = Packets(Path("in.mkv").string(), "0:a");
    ASSERT_FALSE(audio.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output);
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {c.input, c.output});
        const Result r = Tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* n : c.notices)
            EXPECT_THAT(r.err, HasSubstr(n));
        const std::string out = Path(c.output).string(), in = Path(c.input).string();
        const Result names = Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                   Quote(out) + " | tr '\\n' ' '");
        EXPECT_EQ(names.out, std::string(c.streams) + " ");
        if (std::string(c.streams).find("png") != std::string::npos) {
            EXPECT_EQ(Packets(out, "0:v:1"), Packets(in, "0:v:1"));
        }
        // Chapters and the file's title; the video's title where the container has one.
        EXPECT_EQ(Probe(out, "chapter=start_time,end_time:chapter_tags=title:format_tags=title"),
                  Probe(in, "chapter=start_time,end_time:chapter_tags=title:format_tags=title"));
        if (std::string(c.output) == "out.mkv" && std::string(c.input) == "in.mkv") {
            EXPECT_EQ(Probe(out, "stream_tags=title", "v"), Probe(in, "stream_tags=title", "v"));
        }
        if (std::string(c.streams).find("aac") == std::string::npos)
            continue;
        EXPECT_EQ(Packets(out, "0:a"), audio);
        // MP4 has no track titles.
        const std::string tags = std::string(c.output) == "out.mp4" ? "stream_tags=language"
                                                                    : "stream_tags=language,title";
        EXPECT_EQ(Probe(out, tags, "a"), Probe(in, tags, "a"));
        EXPECT_THAT(Probe(out, "stream_disposition=forced:stream_tags=language", "s"),
                    HasSubstr("disposition:forced=1|tag:language=eng"));
        // The subtitles' text and times survive a conversion.
        const Result cues = Shell("ffmpeg -v error -i " + Quote(out) + " -map 0:s -f srt -");
        EXPECT_THAT(cues.out, HasSubstr("Hello"));
        EXPECT_THAT(cues.out, HasSubstr("World"));
        fs::remove(out);
    }
}

// A second video stream is copied; --video-stream picks the one to process.
TEST_F(FaithfulTest, TheChosenVideoStreamIsProcessedAndTheOtherCopied) {
    Ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i testsrc=size=96x64:rate=25 "
           "-map 0 -map 1 -frames:v 4 -c:v ffv1 -pix_fmt yuv420p in.mkv");
    const Result r = Tool({"-q", "--video-stream", "1", "in.mkv", "out.mkv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Packets(Path("out.mkv").string(), "0:v:0"),
              Packets(Path("in.mkv").string(), "0:v:0"));
    EXPECT_TRUE(OnlyLumaChanged(Decode(Path("in.mkv").string(), "yuv420p", "0:v:1"),
                                Decode(Path("out.mkv").string(), "yuv420p", "0:v:1"), "yuv420p", 96,
                                64, {100, 100, KernelIsMmx()}));
    const Result bad = Tool({"-q", "--video-stream", "2", "in.mkv", "x.mkv"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_THAT(bad.err, HasSubstr("has 2 video streams; there is no video stream 2"));
}

// A display matrix written into an MP4's track header, as phones write it
// (3 x 3, 16.16 fixed point, the last column 2.30).
void SetDisplayMatrix(const fs::path& mp4, const std::int32_t (&matrix)[9]) {
    Bytes file = ReadBytes(mp4);
    const std::string text(file.begin(), file.end());
    const std::size_t tkhd = text.find("tkhd");
    ASSERT_NE(tkhd, std::string::npos);
    for (int i = 0; i < 9; ++i)
        for (int b = 0; b < 4; ++b)
            file[tkhd - 4 + 48 + 4 * i + b] =
                static_cast<unsigned char>(static_cast<std::uint32_t>(matrix[i]) >> (24 - 8 * b));
    std::ofstream(mp4, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
}

// A phone clip's rotation stays in MP4; HDR metadata stays in Matroska; a
// 10-bit input becomes a playable 8-bit one, and says so.
TEST_F(FaithfulTest, RotationHdrAndDeepInputs) {
    Ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 4 -c:v libx264 -pix_fmt yuv420p "
           "rot.mp4");
    // A quarter turn.
    SetDisplayMatrix(Path("rot.mp4"), {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000});
    ASSERT_THAT(Probe(Path("rot.mp4").string(), "stream_side_data=rotation"),
                HasSubstr("rotation=-90"));
    Result r = Tool({"-q", "--codec", "libx264", "rot.mp4", "out.mp4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(Probe(Path("out.mp4").string(), "stream_side_data=rotation"),
                HasSubstr("rotation=-90"));

    Ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 3 -c:v libx265 -x265-params " +
           Quote("log-level=error:master-display=G(13250,34500)B(7500,3000)R(34000,16000)"
                 "WP(15635,16450)L(10000000,1):max-cll=1000,400") +
           " hdr.mp4");
    r = Tool({"-q", "hdr.mp4", "hdr.mkv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string hdr = Probe(Path("hdr.mkv").string(), "stream_side_data");
    EXPECT_THAT(hdr, HasSubstr("max_content=1000|max_average=400"));
    EXPECT_THAT(hdr, HasSubstr("red_x=17/25|red_y=8/25"));

    Ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 3 -c:v libx264 -pix_fmt "
           "yuv420p10le deep.mkv");
    r = Tool({"-q", "--codec", "libx264", "deep.mkv", "deep.mp4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("converting yuv420p10le to yuv420p"));
    EXPECT_EQ(Probe(Path("deep.mp4").string(), "stream=profile,pix_fmt", "v"),
              "stream|profile=High|pix_fmt=yuv420p\n");
}

class StreamTimesTest : public FaithfulTest {
protected:
    struct Packet {
        double pts, duration;
    };
    // The packets of one stream ("v", "a"), in presentation order.
    std::vector<Packet> PacketTimes(const std::string& file, const std::string& select) const {
        const Result r =
            Shell("ffprobe -v error -select_streams " + select +
                  " -show_entries packet=pts_time,duration_time -of csv=p=0 " + Quote(file));
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<Packet> packets;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            const std::size_t comma = line.find(',');
            if (line.empty() || comma == std::string::npos || line.compare(0, 3, "N/A") == 0)
                continue;
            const std::string duration = line.substr(comma + 1);
            packets.push_back(
                {std::stod(line), duration.compare(0, 3, "N/A") == 0 ? 0.0 : std::stod(duration)});
        }
        std::sort(packets.begin(), packets.end(),
                  [](const Packet& a, const Packet& b) { return a.pts < b.pts; });
        return packets;
    }
    double StartTime(const std::string& file, const std::string& select) const {
        const std::vector<Packet> p = PacketTimes(file, select);
        EXPECT_FALSE(p.empty()) << file << " " << select;
        return p.empty() ? 0 : p.front().pts;
    }
    // A clip of 25 frames a second with a key frame every two seconds.
    void MakeClip(const std::string& name, const std::string& codecs, double seconds = 6) const {
        Ffmpeg("-f lavfi -i testsrc2=size=160x96:rate=25 -f lavfi -i sine=f=440:r=48000 -t " +
               std::to_string(seconds) + " -g 50 " + codecs + " " + Quote(Path(name).string()));
    }
};

// --start mid-way through a group of pictures: the first frame out is the
// first at or after the start in every container (transport streams once
// came a group late), the audio starts within one of its frames of it.
TEST_F(StreamTimesTest, StartIsExactInEveryContainer) {
    struct Case {
        const char* file;
        const char* codecs;
        double audioFrame; // seconds
    };
    const Case cases[] = {
        {"in.mkv", "-c:v libx264 -c:a aac", 1024 / 48000.0},
        {"in.mp4", "-c:v libx264 -c:a aac", 1024 / 48000.0},
        {"in.ts", "-c:v mpeg2video -c:a mp2", 1152 / 48000.0},
        {"h264.ts", "-c:v libx264 -c:a aac", 1024 / 48000.0},
        {"in.webm", "-c:v libvpx-vp9 -deadline realtime -c:a libopus", 0.020},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        MakeClip(c.file, c.codecs);
        const std::vector<double> in = FrameTimes(Path(c.file));
        ASSERT_GT(in.size(), 100u);
        for (const double start : {2.7, 4.3}) {
            SCOPED_TRACE(start);
            const auto first = std::find_if(in.begin(), in.end(),
                                            [&](double t) { return t >= in[0] + start - 1e-6; });
            ASSERT_NE(first, in.end());
            const std::string out = "out" + fs::path(c.file).extension().string();
            const Result r = Tool({"-q", "--start", std::to_string(start), c.file, out});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<double> times = FrameTimes(Path(out));
            ASSERT_FALSE(times.empty());
            EXPECT_NEAR(times.front(), *first, 1e-3);
            EXPECT_EQ(times.size(), static_cast<std::size_t>(in.end() - first));
            EXPECT_NEAR(StartTime(Path(out).string(), "a"), *first, c.audioFrame + 1e-3);
            fs::remove(Path(out));
        }
    }
}

// --frames N: the other streams stop where the last frame ends, however
// far the decoder's threads read ahead.
TEST_F(StreamTimesTest, FramesEndEveryStreamWithTheVideo) {
    MakeClip("in.mkv", "-c:v libx264 -c:a aac", 4);
    MakeClip("in.ts", "-c:v libx264 -c:a aac", 4);
    for (const char* file : {"in.mkv", "in.ts"})
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(std::string(file) + " threads " + threads);
            const Result r = Tool(
                {"-q", "--frames", "10", "--start", "1", "--threads", threads, file, "out.mkv"});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<Packet> video = PacketTimes(Path("out.mkv").string(), "v");
            const std::vector<Packet> audio = PacketTimes(Path("out.mkv").string(), "a");
            ASSERT_EQ(video.size(), 10u);
            ASSERT_FALSE(audio.empty());
            const double end = video.back().pts + 0.04;
            EXPECT_LT(audio.back().pts, end);
            EXPECT_GE(audio.back().pts + 1024 / 48000.0, end - 1e-3);
            EXPECT_NEAR(audio.front().pts, video.front().pts, 1024 / 48000.0 + 1e-3);
        }
}

// Opus starts before its video (its encoder's delay): every stream stays
// where it was beside the others, in WebM and in Matroska.
TEST_F(StreamTimesTest, OpusBeforeTheVideoKeepsItsPlace) {
    MakeClip("in.webm", "-c:v libvpx-vp9 -deadline realtime -c:a libopus", 1);
    const std::string in = Path("in.webm").string();
    const double inVideo = StartTime(in, "v"), inAudio = StartTime(in, "a");
    ASSERT_LT(inAudio, 0); // the case that matters
    for (const char* out : {"out.webm", "out.mkv"}) {
        SCOPED_TRACE(out);
        const Result r = Tool({"-q", "in.webm", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NEAR(StartTime(Path(out).string(), "v"), inVideo, 1e-3);
        EXPECT_NEAR(StartTime(Path(out).string(), "a"), inAudio, 1e-3);
    }
}

// --zero-start moves every stream alike so that the output starts at 0;
// without it a cut keeps the input's times.
TEST_F(StreamTimesTest, ZeroStartMovesEveryStreamAlike) {
    MakeClip("in.ts", "-c:v libx264 -c:a aac", 4);
    for (const char* out : {"out.mkv", "out.mp4"}) {
        SCOPED_TRACE(out);
        const std::string file = Path(out).string();
        Result r = Tool({"-q", "--start", "1", "in.ts", out});
        ASSERT_EQ(r.status, 0) << r.err;
        const double video = StartTime(file, "v"), audio = StartTime(file, "a");
        EXPECT_GT(std::min(video, audio), 2.0);
        r = Tool({"-q", "--start", "1", "--zero-start", "in.ts", out});
        ASSERT_EQ(r.status, 0) << r.err;
        const double zeroVideo = StartTime(file, "v"), zeroAudio = StartTime(file, "a");
        EXPECT_NEAR(std::min(zeroVideo, zeroAudio), 0, 1e-3);
        EXPECT_NEAR(zeroVideo - zeroAudio, video - audio, 1.5e-3); // times in ms, rounded
    }
}

// A clip to be shown turned: written where the turn cannot be stored, the
// notice names the remedy; the preview shows the picture turned, as ffmpeg
// shows it.
TEST_F(FaithfulTest, ATurnedClipsPreviewIsTurnedAndMatroskaSaysWhatToDo) {
    struct Case {
        const char* degrees; // clockwise, as the notice says
        std::int32_t matrix[9];
    };
    const Case cases[] = {
        {"90", {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000}},
        {"180", {-0x10000, 0, 0, 0, -0x10000, 0, 0, 0, 0x40000000}},
        {"270", {0, -0x10000, 0, 0x10000, 0, 0, 0, 0, 0x40000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        Ffmpeg("-f lavfi -i testsrc2=size=160x96:rate=25 -frames:v 2 -c:v libx264 -pix_fmt "
               "yuv420p rot.mp4");
        SetDisplayMatrix(Path("rot.mp4"), c.matrix);
        const Result r = Tool({"--preview", "p.png", "rot.mp4", "clip.mkv"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr(std::string("turned ") + c.degrees + " degrees clockwise"));
        EXPECT_THAT(r.err, HasSubstr("Write clip.mp4 instead"));
        const bool quarter = std::string(c.degrees) != "180";
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_file(&image, Path("p.png").c_str()));
        EXPECT_EQ(image.width, 2u * (quarter ? 96 : 160));
        EXPECT_EQ(image.height, quarter ? 160u : 96u);
        png_image_free(&image);
        // The preview's left half (before the effect) against ffmpeg's own turned frame.
        Ffmpeg("-i rot.mp4 -frames:v 1 shown.png");
        const std::string crop = quarter ? "96:160:0:0" : "160:96:0:0";
        const Result psnr =
            Shell("ffmpeg -nostdin -i p.png -i shown.png -filter_complex "
                  "'[0]crop=" +
                  crop + "[a];[a][1]psnr' -f null - 2>&1 | grep -o 'average:[0-9.]*'");
        ASSERT_EQ(psnr.status, 0) << psnr.out;
        EXPECT_GT(std::stod(psnr.out.substr(8)), 25.0) << psnr.out;
        // MP4 stores the turn: nothing to say.
        const Result mp4 = Tool({"rot.mp4", "clip.mp4"});
        ASSERT_EQ(mp4.status, 0) << mp4.err;
        EXPECT_THAT(mp4.err, Not(HasSubstr("turned")));
        for (const char* f : {"rot.mp4", "clip.mkv", "clip.mp4", "p.png", "shown.png"})
            fs::remove(Path(f));
    }
}

// A phone's QuickTime keys (location with altitude, make, model, date of
// capture) go along to MOV and MP4.
TEST_F(FaithfulTest, QuickTimeKeysStayInMovAndMp4) {
    const std::string keys[][2] = {
        {"com.apple.quicktime.location.ISO6709", "+48.8584+002.2945+035.000/"},
        {"com.apple.quicktime.make", "Maker"},
        {"com.apple.quicktime.model", "Model 1"},
        {"com.apple.quicktime.creationdate", "2024-05-01T10:00:00+0200"},
    };
    std::string metadata;
    for (const auto& k : keys)
        metadata += " -metadata " + Quote(k[0] + "=" + k[1]);
    Ffmpeg("-f lavfi -i testsrc2=size=160x96:rate=25 -frames:v 3 -c:v libx264 -pix_fmt yuv420p "
           "-movflags use_metadata_tags" +
           metadata + " in.mov");
    for (const char* out : {"out.mov", "out.mp4"}) {
        SCOPED_TRACE(out);
        const Result r = Tool({"-q", "in.mov", out});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string tags = Probe(Path(out).string(), "format_tags");
        for (const auto& k : keys)
            EXPECT_THAT(tags, HasSubstr("tag:" + k[0] + "=" + k[1]));
    }
}

// Stream titles go into MP4 as handler names, which its players show; a
// cover picture stays a cover in Matroska (an attachment) and MP4, and
// becomes a video stream elsewhere with a notice.
TEST_F(FaithfulTest, TitlesAndCoverPicturesAreKeptOrNamed) {
    Ffmpeg("-f lavfi -i testsrc2=size=160x96:rate=25 -f lavfi -i sine=r=48000 -t 1 -c:v libx264 "
           "-pix_fmt yuv420p -c:a aac -metadata:s:v title=Picture -metadata:s:a title=French "
           "titled.mkv");
    Result r = Tool({"titled.mkv", "titled.mp4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("the titles of streams 0, 1 go in as their handler names: the mp4 "
                                 "container has no stream titles"));
    EXPECT_EQ(Probe(Path("titled.mp4").string(), "stream_tags=handler_name"),
              "stream|tag:handler_name=Picture\nstream|tag:handler_name=French\n");

    Ffmpeg("-f lavfi -i testsrc2=size=64x64 -frames:v 1 cover.png");
    Ffmpeg("-i titled.mkv -i cover.png -map 0 -map 1 -c copy -c:v:1 png -disposition:v:1 "
           "attached_pic cover.mp4");
    const Bytes picture = Packets(Path("cover.mp4").string(), "0:v:1");
    ASSERT_FALSE(picture.empty());
    struct Case {
        const char* input;
        const char* output;
        const char* notice; // empty: none about the cover
    };
    const Case cases[] = {
        {"cover.mp4", "cover.mkv", ""},
        {"cover.mkv", "again.mp4", ""},
        {"cover.mp4", "cover.nut",
         "stream 2 (video, png), a cover picture, goes in as a one-frame video stream: the nut "
         "container has no cover pictures"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        r = Tool({c.input, c.output});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = Path(c.output).string();
        if (*c.notice) {
            EXPECT_THAT(r.err, HasSubstr(c.notice));
            continue;
        }
        EXPECT_THAT(r.err, Not(HasSubstr("cover")));
        EXPECT_THAT(Probe(out, "stream=codec_name:stream_disposition=attached_pic", "v:1"),
                    HasSubstr("codec_name=png|disposition:attached_pic=1"));
        EXPECT_EQ(Packets(out, "0:v:1"), picture);
    }
}

// The preview of a media run shows the first frame before and after (an
// odd last column left out); a preview that cannot be written takes the
// video with it.
// The converters' vector code reads and writes past the end of a line: the
// sizes and packings where a picture without FFmpeg's padding was overrun
// (a heap abort for the small ones; the memcheck stage sees the rest).
TEST_F(FaithfulTest, PreviewsOfAnySizeAndPackingComeOutWhole) {
    struct Case {
        int w, h;
        const char* make; // ffmpeg options after the test source
        const char* file;
        const char* output; // .yuy2: frames through the reader, not the remuxer
    };
    const Case cases[] = {
        {100, 100, "-c:v ffv1 -pix_fmt yuv422p", "in.mkv", "out.mkv"},
        {36, 24, "-c:v ffv1 -pix_fmt yuv422p", "in.mkv", "out.mkv"},
        {38, 24, "-c:v ffv1 -pix_fmt yuv422p", "in.mkv", "out.mkv"},
        {54, 24, "-c:v ffv1 -pix_fmt yuv422p", "in.mkv", "out.mkv"},
        {70, 24, "-c:v ffv1 -pix_fmt yuv422p", "in.mkv", "out.mkv"},
        {102, 24, "-c:v ffv1 -pix_fmt yuv422p", "in.mkv", "out.mkv"},
        {710, 24, "-c:v ffv1 -pix_fmt yuv422p", "in.mkv", "out.mkv"},
        {714, 24, "-c:v ffv1 -pix_fmt yuv422p", "in.mkv", "out.mkv"},
        {100, 100, "-c:v mjpeg -pix_fmt yuvj422p", "in.avi", "out.mkv"},
        {100, 100, "-c:v rawvideo -pix_fmt yuyv422", "in.nut", "out.mkv"},
        {100, 100, "-c:v rawvideo -pix_fmt uyvy422", "in.nut", "out.mkv"},
        {854, 480, "-c:v ffv1 -pix_fmt yuv420p", "in.mkv", "out.mkv"},
        {70, 24, "-c:v ffv1 -pix_fmt yuv422p", "in.mkv", "out.yuy2"},
        {854, 480, "-c:v ffv1 -pix_fmt yuv420p", "in.mkv", "out.yuy2"},
        // Raw YUY2 in: the preview, and the encoder's converter, read the frames.
        {100, 100, "-pix_fmt yuyv422 -f rawvideo", "in.yuy2", "out.yuy2"},
        {70, 24, "-pix_fmt yuyv422 -f rawvideo", "in.yuy2", "out.mkv"},
    };
    for (const Case& c : cases) {
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        SCOPED_TRACE(size + " " + c.make + " to " + c.output);
        Ffmpeg("-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v 2 " + c.make + " " +
               c.file);
        std::vector<std::string> args = {"-q", "--preview", "p.png", c.file, c.output};
        if (std::string(c.file) == "in.yuy2")
            args.insert(args.begin(), {"--raw", size});
        const Result r = Tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_file(&image, Path("p.png").c_str()));
        EXPECT_EQ(image.width, 2u * c.w);
        EXPECT_EQ(image.height, static_cast<unsigned>(c.h));
        png_image_free(&image);
        const std::size_t bytes = std::string(c.output) == "out.yuy2"
                                      ? ReadBytes(Path(c.output)).size()
                                      : Decode(c.output, "yuyv422").size();
        EXPECT_EQ(bytes, 2u * 2 * c.w * c.h);
        fs::remove(Path(c.output));
    }
}

TEST_F(FaithfulTest, APreviewComesWithTheVideoOrNeither) {
    Ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 3 -vf scale=321:241 -c:v ffv1 "
           "in.mkv");
    Result r = Tool(
        {"-q", "--scale", "100", "--intensity", "100", "--preview", "p.png", "in.mkv", "out.mkv"});
    ASSERT_EQ(r.status, 0) << r.err;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, Path("p.png").c_str()));
    image.format = PNG_FORMAT_RGB;
    ASSERT_EQ(image.width, 640u);
    ASSERT_EQ(image.height, 241u);
    Bytes rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    std::size_t differing = 0;
    for (std::size_t y = 0; y < 241; ++y)
        for (std::size_t x = 0; x < 320 * 3; ++x)
            differing += rgb[y * 640 * 3 + x] != rgb[y * 640 * 3 + 320 * 3 + x];
    EXPECT_GT(differing, 320u * 241u); // most pixels lose their low luma bits

    r = Tool({"-q", "--preview", "no-such-dir/p.png", "in.mkv", "again.mkv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("no-such-dir/p.png"));
    EXPECT_THAT(Leftovers({"in.mkv", "out.mkv", "p.png"}), ::testing::IsEmpty());
}

} // namespace

namespace {

// Luma PSNR in dB of `b` against `a`, planes of 8-bit samples alike in size.
double LumaPsnr(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty())
        return 0;
    double squares = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        squares += d * d;
    }
    return squares == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / squares);
}

// The first command a user types: input and output names, nothing else.
// The encoder follows the container; the lossless ones keep everything but
// the luma exact, the ones for playing stay close to the lossless output.
TEST_F(FaithfulTest, TheOutputsNameChoosesAnEncoderThatPlaysThere) {
    Ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 5 -pix_fmt yuv420p -c:v ffv1 "
           "in.mkv");
    struct Case {
        const char* file;
        const char* probe; // codec, profile and pixel format as ffprobe names them
        bool lossless;
    };
    const Case cases[] = {
        {"out.mkv", "codec_name=ffv1|profile=unknown|pix_fmt=yuv420p", true},
        {"out.nut", "codec_name=ffv1|profile=unknown|pix_fmt=yuv420p", true},
        {"out.avi", "codec_name=ffv1|profile=unknown|pix_fmt=yuv420p", true},
        {"out.mp4", "codec_name=h264|profile=High|pix_fmt=yuv420p", false},
        {"out.mov", "codec_name=h264|profile=High|pix_fmt=yuv420p", false},
        {"out.webm", "codec_name=vp9|profile=Profile 0|pix_fmt=yuv420p", false},
    };
    const Bytes in = Decode(Path("in.mkv").string(), "yuv420p");
    const Expectation effect{50, 65, KernelIsMmx()};
    Bytes lossless;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Result r = Tool({"-q", "--scale", "50", "--intensity", "65", "in.mkv", c.file});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Probe(Path(c.file).string(), "stream=codec_name,profile,pix_fmt", "v"),
                  std::string("stream|") + c.probe + "\n");
        const Bytes out = Decode(Path(c.file).string(), "yuv420p");
        if (c.lossless) {
            EXPECT_TRUE(OnlyLumaChanged(in, out, "yuv420p", 160, 120, effect));
            lossless = out;
            continue;
        }
        ASSERT_EQ(out.size(), lossless.size());
        // Luma planes only: 160x120 luma then two 80x60 chroma planes a frame.
        Bytes lumaOut, lumaLossless;
        const std::size_t luma = 160 * 120, frame = luma * 3 / 2;
        for (std::size_t f = 0; f + frame <= out.size(); f += frame) {
            lumaOut.insert(lumaOut.end(), out.begin() + f, out.begin() + f + luma);
            lumaLossless.insert(lumaLossless.end(), lossless.begin() + f,
                                lossless.begin() + f + luma);
        }
        const double psnr = LumaPsnr(lumaLossless, lumaOut);
        std::printf("%s: luma PSNR %.2f dB against the lossless output\n", c.file, psnr);
        EXPECT_GE(psnr, 40.0);
    }
}

// What the defaults for playing cannot hold as it is becomes 4:2:0 8-bit of
// an even size, with a line that says so; --codec keeps the input's format.
TEST_F(FaithfulTest, DefaultsForPlayingConvertWhatTheyCannotHoldAndSaySo) {
    struct Case {
        const char* make; // the input's pixel format and size
        std::vector<std::string> args;
        const char* probe;
        std::vector<std::string> notices; // one line each
    };
    const Case cases[] = {
        {"format=yuv422p",
         {"out.mp4"},
         "width=160|height=120|pix_fmt=yuv420p",
         {"converting yuv422p to yuv420p"}},
        {"format=yuv444p",
         {"out.webm"},
         "width=160|height=120|pix_fmt=yuv420p",
         {"converting yuv444p to yuv420p"}},
        {"format=yuv420p10le",
         {"out.mp4"},
         "width=160|height=120|pix_fmt=yuv420p",
         {"converting yuv420p10le to yuv420p"}},
        {"scale=161:121,format=yuv420p",
         {"out.mp4"},
         "width=162|height=122|pix_fmt=yuv420p",
         {"padding 161x121 to 162x122"}},
        {"scale=161:120,format=yuv422p",
         {"out.webm"},
         "width=162|height=120|pix_fmt=yuv420p",
         {"converting yuv422p to yuv420p", "padding 161x120 to 162x120"}},
        {"format=nv12", {"out.mp4"}, "width=160|height=120|pix_fmt=yuv420p", {}},
        {"format=yuv422p",
         {"--codec", "libx264", "out.mp4"},
         "width=160|height=120|pix_fmt=yuv422p",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        Ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 3 -vf " + std::string(c.make) +
               " -c:v ffv1 in.mkv");
        std::vector<std::string> args = {"-q", "in.mkv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& notice : c.notices)
            EXPECT_THAT(r.err, HasSubstr(notice));
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), static_cast<long>(c.notices.size()))
            << r.err;
        EXPECT_EQ(Probe(Path(c.args.back()).string(), "stream=width,height,pix_fmt", "v"),
                  std::string("stream|") + c.probe + "\n");
        EXPECT_EQ(FrameTimes(Path(c.args.back())).size(), 3u);
    }
    // The padding repeats the edge: the last column and line as the ones before.
    Ffmpeg("-f lavfi -i color=c=0x808080:size=160x120:rate=25 -frames:v 1 -vf scale=161:121 "
           "-pix_fmt yuv420p -c:v ffv1 grey.mkv");
    ASSERT_EQ(Tool({"-q", "--bypass", "grey.mkv", "grey.mp4"}).status, 0);
    const Bytes grey = Decode(Path("grey.mp4").string(), "gray");
    ASSERT_EQ(grey.size(), 162u * 122u);
    for (int y = 0; y < 122; y += 11)
        EXPECT_NEAR(grey[y * 162 + 161], grey[y * 162 + 100], 3) << y;
}

} // namespace

namespace {

// Settings reach the encoder, where the stream shows them; settings it has
// no use for or refuses stop the run before any work, leaving no file.
TEST_F(FaithfulTest, EncoderSettingsReachTheEncoderOrStopTheRunBeforeAnyWork) {
    Ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -c:v ffv1 in.mkv");
    MakeRaw(10);
    struct Accepted {
        std::vector<std::string> args;
        std::vector<const char*> written; // in libx264's settings in the stream
    };
    const Accepted accepted[] = {
        {{"--crf", "18", "--preset", "ultrafast", "in.mkv", "a.mp4"}, {"crf=18.0", "cabac=0"}},
        // The user's crf wins over the default's; g is the key frame interval.
        {{"--encoder-option", "g=5", "--encoder-option", "crf=30", "in.mkv", "b.mp4"},
         {"crf=30.0", "keyint=5"}},
        {{"--codec", "libx264", "--bitrate", "500k", "in.mkv", "c.mkv"}, {"rc=abr", "bitrate=500"}},
        // Raw input goes to its encoder by another way.
        {{"--raw", "320x240", "--crf", "27", "in.yuy2", "d.mp4"}, {"crf=27.0"}},
    };
    for (const Accepted& c : accepted) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string bytes = ReadText(Path(c.args.back()));
        for (const char* setting : c.written)
            EXPECT_NE(bytes.find(setting), std::string::npos) << setting;
    }

    // VP9 tells nothing in its stream: a rate shows in the size, a quality
    // in the size against another.
    const auto videoBits = [this](const char* file) {
        const double seconds = std::stod(
            Probe(Path(file).string(), "format=duration").substr(std::strlen("format|duration=")));
        return 8.0 * static_cast<double>(Packets(Path(file).string(), "0:v").size()) / seconds;
    };
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bitrate", "300k", "in.mkv", "rate.webm"},
          {"--crf", "10", "in.mkv", "fine.webm"},
          {"--crf", "60", "in.mkv", "coarse.webm"}})
        ASSERT_EQ(Tool(args).status, 0) << args.back();
    EXPECT_NEAR(videoBits("rate.webm"), 300000, 120000);
    EXPECT_GT(videoBits("fine.webm"), 3 * videoBits("coarse.webm"));

    struct Refused {
        std::vector<std::string> args;
        const char* message;
    };
    const Refused refused[] = {
        {{"--codec", "ffv1", "--crf", "20", "in.mkv", "x.mkv"},
         "--crf 20 does not apply to the ffv1 encoder: it has no crf option"},
        {{"--preset", "fast", "in.mkv", "x.webm"},
         "--preset fast does not apply to the libvpx-vp9 encoder: it has no preset option"},
        {{"--codec", "ffv1", "--bitrate", "4M", "in.mkv", "x.mkv"},
         "--bitrate 4M does not apply to the ffv1 encoder, which is lossless"},
        {{"--crf", "20", "--bitrate", "1M", "in.mkv", "x.mp4"},
         "--crf and --bitrate together: the libx264 encoder takes one or the other"},
        {{"--encoder-option", "nosuch=1", "in.mkv", "x.mp4"},
         "the libx264 encoder has no option 'nosuch'"},
        {{"--encoder-option", "ec=1", "in.mkv", "x.mp4"},
         "'ec' is not an option for encoding video"},
        {{"--encoder-option", "video_size=16x16", "in.mkv", "x.mp4"},
         "'video_size' is not an option for encoding video: the run sets it from the input"},
        // The encoder's own words for a value it refuses, when setting it...
        {{"--crf", "70", "in.mkv", "x.webm"},
         "the libvpx-vp9 encoder refuses --crf 70: Value 70.000000 for parameter 'crf' out of "
         "range [-1 - 63]"},
        // ... when it opens all the same, reporting what it ignores ...
        {{"--encoder-option", "x264-params=nosuch=1", "in.mkv", "x.mp4"},
         "the libx264 encoder does not take --encoder-option x264-params=nosuch=1: Error parsing "
         "option 'nosuch = 1'"},
        {{"--encoder-option", "crf=abc", "in.mkv", "x.mp4"},
         "the libx264 encoder refuses --encoder-option crf=abc: "},
        // ... or when it starts.
        {{"--preset", "nonsense", "in.mkv", "x.mp4"},
         "the libx264 encoder cannot take 320x240 yuv420p with --preset nonsense: Error setting "
         "preset/tune nonsense"},
        {{"--raw", "320x240", "--crf", "99", "in.yuy2", "x.webm"},
         "the libvpx-vp9 encoder refuses --crf 99: Value 99"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.message);
        const Result r = Tool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, HasSubstr("lumisect: " + std::string(c.message)));
        EXPECT_THAT(Leftovers({"in.mkv", "in.yuy2", "a.mp4", "b.mp4", "c.mkv", "d.mp4", "rate.webm",
                               "fine.webm", "coarse.webm"}),
                    ::testing::IsEmpty());
    }
}

// A damaged picture ends the run unless --conceal asks to go on; then the
// pictures before the damage are the undamaged file's, and the count is said.
TEST_F(FaithfulTest, DamagedPicturesEndTheRunOrAreConcealedAndCounted) {
    Ffmpeg("-f lavfi -i testsrc2=size=320x240 -frames:v 20 -c:v libx264 whole.mkv");
    {
        Bytes bytes = ReadBytes(Path("whole.mkv"));
        for (std::size_t i = bytes.size() / 3; i < bytes.size() * 2 / 3; i += 61)
            bytes[i] ^= 0x5A;
        std::ofstream(Path("damaged.mkv"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }
    // Into a file of the same kind, and decoded to raw YUY2 by another way.
    for (const char* output : {"out.mkv", "out.yuy2"}) {
        SCOPED_TRACE(output);
        const Result refused = Tool({"-q", "damaged.mkv", output});
        EXPECT_EQ(refused.status, 1);
        EXPECT_THAT(refused.err, HasSubstr("is damaged (--conceal goes on past damaged pictures)"));
        // The decoder's own lines, held while the run went on, explain it first.
        EXPECT_LT(refused.err.find("[h264 @ "), refused.err.find("lumisect: "));
        EXPECT_THAT(Leftovers({"whole.mkv", "damaged.mkv"}), ::testing::IsEmpty());
    }
    const Result raw = Tool({"-q", "--conceal", "damaged.mkv", "out.yuy2"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_THAT(raw.err, ::testing::MatchesRegex("lumisect: [1-9][0-9]* damaged pictures? "
                                                 "concealed\n"));
    EXPECT_GE(ReadBytes(Path("out.yuy2")).size(), 10u * 320 * 240 * 2);

    ASSERT_EQ(Tool({"-q", "--bypass", "whole.mkv", "whole-out.mkv"}).status, 0);
    const Result r = Tool({"-q", "--bypass", "--conceal", "damaged.mkv", "out.mkv"});
    ASSERT_EQ(r.status, 0) << r.err;
    int count = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str(), "lumisect: %d damaged picture", &count), 1) << r.err;
    EXPECT_GE(count, 1);
    EXPECT_THAT(r.err, HasSubstr(count == 1 ? " damaged picture concealed\n"
                                            : " damaged pictures concealed\n"));
    const Bytes whole = Decode(Path("whole-out.mkv").string(), "gray");
    const Bytes concealed = Decode(Path("out.mkv").string(), "gray");
    const std::size_t frame = 320 * 240;
    ASSERT_GE(concealed.size(), 10 * frame);
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + frame, concealed.begin()));
}

// The libraries' lines stay out of a successful run's output unless asked for.
TEST_F(FaithfulTest, LibraryLinesOnlyWhenAskedFor) {
    Ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 5 -c:v ffv1 in.mkv");
    struct Case {
        const char* encoder;
        std::vector<std::string> args;
        const char* line; // the library's, shown with -vv
    };
    const Case all[] = {
        // MPEG-2 refuses the input's time base once, and then takes the rate's.
        {"mpeg2video", {"--codec", "mpeg2video", "in.mkv", "out.ts"}, "does not support"},
        // Banners written past FFmpeg's log.
        {"libx265", {"--codec", "libx265", "in.mkv", "out.mp4"}, "x265 [info]"},
        {"libsvtav1", {"--codec", "libsvtav1", "in.mkv", "svt.mkv"}, "Svt[info]"},
        // A warning, but no refusal of the setting given.
        {"libaom-av1",
         {"--codec", "libaom-av1", "--encoder-option", "cpu-used=8", "in.mkv", "aom.mkv"},
         "using default CRF"},
    };
    const std::string encoders = Shell("ffmpeg -hide_banner -encoders").out;
    // Under memcheck only FFmpeg's own encoder runs: x265 branches on values
    // it never set and writes bytes made from them (a plain ffmpeg run shows
    // the same, and no suppression can tell those bytes from ours once
    // written), and valgrind itself gives up on the AV1 encoders' vector code.
    const bool memcheck = std::getenv("LUMISECT_TOOL_WRAPPER") != nullptr;
    std::vector<Case> cases;
    for (const Case& c : all)
        if (encoders.find(std::string(" ") + c.encoder + " ") != std::string::npos &&
            !(memcheck && std::string(c.encoder) != "mpeg2video"))
            cases.push_back(c);
    ASSERT_FALSE(cases.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> quiet = {"-q"}, verbose = {"-q", "-vv"};
        quiet.insert(quiet.end(), c.args.begin(), c.args.end());
        verbose.insert(verbose.end(), c.args.begin(), c.args.end());
        const Result q = Tool(quiet);
        ASSERT_EQ(q.status, 0) << q.err;
        EXPECT_EQ(q.err, "");
        const Result v = Tool(verbose);
        ASSERT_EQ(v.status, 0) << v.err;
        EXPECT_THAT(v.err, HasSubstr(c.line));
    }
}

} // namespace

namespace {

// Audio the output cannot hold (or its players not play) is converted to
// the container's own, whole and in time; --copy-audio copies or leaves out.
TEST_F(FaithfulTest, AudioTheContainerCannotHoldIsConvertedUnlessOnlyCopiesAreAsked) {
    for (const char* codec : {"aac", "libvorbis"})
        Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i sine=frequency=440:duration=1 "
               "-t 1 -c:v ffv1 -c:a " +
               std::string(codec) + " " + codec + ".mkv");
    struct Case {
        std::vector<std::string> args;
        const char* audio; // the output's audio codec, "" for none
        const char* notice;
    };
    const Case cases[] = {
        {{"aac.mkv", "out.webm"}, "opus", "converting stream 1 (audio, aac) to libopus"},
        {{"libvorbis.mkv", "out.mp4"}, "aac", "converting stream 1 (audio, vorbis) to aac"},
        {{"libvorbis.mkv", "out.mov"}, "aac", "converting stream 1 (audio, vorbis) to aac"},
        {{"--copy-audio", "aac.mkv", "out.webm"}, "", "stream 1 (audio, aac) left out"},
        {{"--copy-audio", "libvorbis.mkv", "out.mp4"}, "vorbis", ""},
        {{"aac.mkv", "out.mp4"}, "aac", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2] + " to " + c.args.back());
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (*c.notice)
            EXPECT_THAT(r.err, HasSubstr(c.notice));
        else
            EXPECT_EQ(r.err, "");
        const std::string out = Path(c.args.back()).string();
        const std::string probe = Probe(out, "stream=codec_name", "a");
        if (!*c.audio) {
            EXPECT_EQ(probe, "");
            continue;
        }
        EXPECT_EQ(probe, std::string("stream|codec_name=") + c.audio + "\n");
        // A second of samples, decoded, with the tone's energy in it.
        const fs::path pcm = Path("audio.raw");
        Ffmpeg("-i " + Quote(out) + " -map 0:a -ac 1 -ar 8000 -f s16le " + Quote(pcm.string()));
        const Bytes samples = ReadBytes(pcm);
        fs::remove(pcm);
        EXPECT_NEAR(static_cast<double>(samples.size()) / 2, 8000, 400);
        double energy = 0;
        for (std::size_t i = 2000; i + 1 < samples.size() && i < 12000; i += 2) {
            const auto v = static_cast<std::int16_t>(samples[i] | samples[i + 1] << 8);
            energy += static_cast<double>(v) * v;
        }
        EXPECT_GT(energy / 5000, 1e6) << "silent audio";
    }
}

} // namespace
