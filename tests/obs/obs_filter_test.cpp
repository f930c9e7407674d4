// The filter in OBS's own engine: frames an async source outputs go through
// our filter and a capturing one after it, and what reaches the capture must
// be the frame as the effect's rules make it: luma changed, chroma, alpha
// and padding as they were. Runs under an X server of its own (Xvfb, see
// with_xvfb.sh); the effect keeps its settings in a scratch store.
//
// The plug-in is the build's unless LUMISECT_OBS_PLUGIN and LUMISECT_OBS_DATA
// name another (the package test's). ObsWithoutModule runs on its own, with
// LUMISECT_MODULE naming a file that does not exist.
#include "host/effect_session.h"
#include "host/module.h"
#include "obs/luma_rules.h"
#include "obs/obs_host.h"
#include "support/expected_picture.h"
#include "support/kernel_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace tobs = lumisect::testing::obs;
using ::testing::HasSubstr;
using tobs::Look;
using tobs::Picture;

// SetUp gives this variable the tests' own root before StartObs loads the plug-in.
constexpr const char* kRootVariable = "__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_4";

// A variable that is set but empty counts as unset, so a script can pass it through blank and
// still get the fallback.
const char* EnvOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// The effect module the tests read the store and the processor's kernel
// through: the one the plug-in uses.
std::string EffectModuleFile() {
    // This must name the module the plug-in itself loads; LoadsTheEffectModuleOfItsOwnInstallation
    // compares the two. The stored values and the kernel probe would otherwise describe a
    // different effect from the one under test.
    return EnvOr("LUMISECT_OBS_TEST_MODULE", LUMISECT_MODULE_FILE);
}

// Prepares the process before the first test: a scratch folder, then the environment, then OBS. A
// failure here is fatal, so googletest runs no test against a half-started host.
class ObsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char folder[] = "/tmp/lumisect-obs-XXXXXX";
        // mkdtemp writes the chosen name over the X's, which is why the path is a local array and
        // not a string literal.
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_root = folder;
        // The variables have to be in place before StartObs, because the plug-in and the graphics
        // driver are loaded into this same process and inherit what is set by then.
        setenv("LUMISECT_REGISTRY", (m_root / "store.reg").c_str(), 1);
        setenv(kRootVariable, "Software\\LumisectObsTest", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        try {
            tobs::StartObs(EnvOr("LUMISECT_OBS_PLUGIN", LUMISECT_OBS_BUILD_PLUGIN),
                           EnvOr("LUMISECT_OBS_DATA", LUMISECT_OBS_SOURCE_DATA));
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }
    void TearDown() override {
        // OBS goes down first, so that the plug-in is finished with the store before its folder is
        // deleted.
        tobs::StopObs();
        // With an error code, a folder that cannot be removed does not throw out of the tear-down.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

private:
    fs::path m_root;
};
// Runs during static initialisation, before main can start the tests. Googletest owns the
// environment and deletes it; the pointer exists so that the call can be an initialiser.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ObsEnvironment);

// The probe runs once, on the first call, and its answer is kept for the rest of the program,
// since it depends on the module and the processor and not on a picture.
bool KernelLifts() {
    static const bool lifts = lumisect::testing::KernelLifts(EffectModuleFile());
    return lifts;
}

// The picture as the filter must leave it: luma as the rules say, the rest
// as it was.
Picture Expected(const Picture& in, const Look& look) {
    // Starting from a copy keeps stride, padding and the other planes as they came in; ApplyRules
    // then gets plane 0 alone and rewrites just the luma bytes in it.
    Picture out = in;
    tobs::Plane& luma = out.planes[0];
    // For a look that is off, the left side of the && settles it: the kernel is not probed, and
    // ApplyRules returns before touching the plane.
    tobs::ApplyRules(luma.data.data(), luma.stride, luma.lines, in.width, in.format, look,
                     look.enabled && KernelLifts());
    return out;
}

// Empty when the pictures agree in every plane's picture bytes (padding
// aside), else where they first differ.
std::string Difference(const Picture& want, const Picture& got) {
    std::ostringstream s;
    // This check comes first because a picture without planes is how Push reports a time-out, and
    // its format and size would then give a misleading message.
    if (got.planes.empty())
        return "no frame reached the capture";
    // Equal plane counts are also what lets the loop below index both pictures with the same p.
    if (got.format != want.format || got.width != want.width || got.height != want.height ||
        got.planes.size() != want.planes.size())
        return "the frame's format or size changed";
    for (std::size_t p = 0; p < want.planes.size(); ++p) {
        // Each side is indexed with its own stride, because OBS may lay out its copy of a frame
        // with longer lines than the picture pushed. A 75 pixel wide YUY2 line has 150 picture
        // bytes, so bytes 0 to 149 are compared and anything after them is left out.
        const tobs::Plane &a = want.planes[p], &b = got.planes[p];
        for (std::uint32_t y = 0; y < a.lines; ++y)
            for (std::uint32_t x = 0; x < a.bytes; ++x) {
                const int w = a.data[std::size_t{a.stride} * y + x];
                const int g = b.data[std::size_t{b.stride} * y + x];
                if (w != g) {
                    s << "plane " << p << " line " << y << " byte " << x << ": want " << w
                      << ", got " << g;
                    return s.str();
                }
            }
    }
    return {};
}

// Holds one reference to an OBS settings object for the length of a scope. The member initialiser
// creates the object before either constructor's body runs, so the destructor has one to release
// in both cases.
struct Settings {
    obs_data_t* data = obs_data_create();
    Settings(const Look& look) {
        obs_data_set_int(data, "scale", look.scale);
        obs_data_set_int(data, "intensity", look.intensity);
        obs_data_set_bool(data, "enabled", look.enabled);
    }
    // Sets no value at all, so a filter made from it answers with its own defaults.
    Settings() = default;
    ~Settings() { obs_data_release(data); }
};

std::string Name(video_format format) {
    return get_video_format_name(format);
}

// Counts lines, not occurrences: a line that holds the text twice adds one. LogLines returns a
// copy, so OBS may go on logging during the count. The search covers the whole run, including
// lines logged while the plug-in was loading.
std::size_t LinesWith(const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : tobs::LogLines())
        n += line.find(text) != std::string::npos;
    return n;
}

TEST(ObsFilter, LoadsTheEffectModuleOfItsOwnInstallation) {
    std::string loaded;
    // The loop runs to the end, so the last line that names a module is the one compared.
    for (const std::string& line : tobs::LogLines())
        if (const auto at = line.find("[obs-lumisect] effect module "); at != std::string::npos)
            loaded = line.substr(at + std::strlen("[obs-lumisect] effect module "));
    // Stops here when there is no such line, since fs::canonical throws for a path that does not
    // exist.
    ASSERT_FALSE(loaded.empty()) << "the plug-in named no effect module";
    // Canonical paths make two spellings of the same file equal, for instance one through a
    // symbolic link or with dots in it.
    EXPECT_EQ(fs::canonical(loaded), fs::canonical(EffectModuleFile()));
}

// One picture to push; pad is the number of extra bytes after each line's picture bytes.
struct FormatCase {
    video_format format;
    std::uint32_t width, height, pad;
};

TEST(ObsFilter, TakesEveryEightBitFormatWithOnlyItsLumaChanged) {
    // The odd sizes test the rounding of shared chroma: 75x21 in NV12 has a chroma plane of 38
    // pairs, 76 bytes, in 11 lines. In YUY2 the last luma byte of such a line is byte 148 of 150.
    const FormatCase cases[] = {
        {VIDEO_FORMAT_YUY2, 96, 40, 0}, {VIDEO_FORMAT_YUY2, 75, 21, 0},
        {VIDEO_FORMAT_YVYU, 96, 40, 0}, {VIDEO_FORMAT_UYVY, 96, 40, 0},
        {VIDEO_FORMAT_NV12, 96, 40, 0}, {VIDEO_FORMAT_NV12, 75, 21, 0},
        {VIDEO_FORMAT_I420, 96, 40, 0}, {VIDEO_FORMAT_I422, 96, 40, 0},
        {VIDEO_FORMAT_I444, 50, 30, 0}, {VIDEO_FORMAT_Y800, 96, 40, 0},
        {VIDEO_FORMAT_I40A, 96, 40, 0}, {VIDEO_FORMAT_I42A, 96, 40, 0},
        {VIDEO_FORMAT_YUVA, 50, 30, 0}, {VIDEO_FORMAT_AYUV, 50, 30, 0},
    };
    const Look look{50, 65};
    Settings settings(look);
    // One source serves all the cases, so the filter also goes from format to format here.
    tobs::FilteredSource source(settings.data);
    std::uint32_t seed = 1;
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(Name(c.format) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        // A new seed for each picture makes a frame left over from the case before show up as a
        // difference.
        const Picture in = tobs::RandomPicture(c.format, c.width, c.height, c.pad, seed++);
        EXPECT_EQ(Difference(Expected(in, look), source.Push(in)), "");
    }
}

TEST(ObsFilter, PassesOtherFormatsUnchangedWithOneLogLineEach) {
    Settings settings(Look{50, 100});
    tobs::FilteredSource source(settings.data);
    for (const video_format format : {VIDEO_FORMAT_I010, VIDEO_FORMAT_P010, VIDEO_FORMAT_BGRA}) {
        SCOPED_TRACE(Name(format));
        // Three frames of each format show that the message is not written per frame: the count
        // below would then be 3.
        for (std::uint32_t i = 0; i < 3; ++i) {
            const Picture in = tobs::RandomPicture(format, 64, 32, 0, 10 + i);
            EXPECT_EQ(Difference(in, source.Push(in)), "");
        }
        // The log goes back to the program's start, so this count relies on no other test pushing
        // these formats through a working filter.
        EXPECT_EQ(LinesWith(Name(format) + " frames pass unchanged"), 1u);
    }
    // Back to a format it takes: processed again.
    const Picture in = tobs::RandomPicture(VIDEO_FORMAT_YUY2, 64, 32, 0, 20);
    EXPECT_EQ(Difference(Expected(in, {50, 100}), source.Push(in)), "");
}

TEST(ObsFilter, PropertyChangesApplyFromTheNextFrame) {
    Settings settings(Look{50, 65});
    tobs::FilteredSource source(settings.data);
    // The first step repeats the values the filter was made with. The third turns it off with the
    // second's values, and the fourth turns it on again with new ones, so both switches are seen.
    // NV12 starts over from the last step's scale of 0.
    const Look steps[] = {{50, 65}, {20, 100}, {20, 100, false}, {100, 30, true}, {0, 100}};
    std::uint32_t seed = 30;
    for (const video_format format : {VIDEO_FORMAT_YUY2, VIDEO_FORMAT_NV12}) {
        for (const Look& look : steps) {
            SCOPED_TRACE(Name(format) + " scale " + std::to_string(look.scale) + " intensity " +
                         std::to_string(look.intensity) + (look.enabled ? "" : " off"));
            Settings next(look);
            // An update is merged into the filter's settings. Each Look writes all three keys, so
            // nothing from the step before remains in force.
            obs_source_update(source.Filter(), next.data);
            const Picture in = tobs::RandomPicture(format, 80, 24, 0, seed++);
            EXPECT_EQ(Difference(Expected(in, look), source.Push(in)), "");
        }
    }
}

TEST(ObsFilter, FollowsSizeAndFormatChangesMidStream) {
    // The sizes grow, shrink and return, then the format changes at the same size in both
    // directions (64x48 and 176x144). The 1x1 picture is the smallest case, a single luma byte
    // with one byte beside it.
    const FormatCase steps[] = {
        {VIDEO_FORMAT_YUY2, 64, 48, 0},   {VIDEO_FORMAT_YUY2, 160, 120, 0},
        {VIDEO_FORMAT_YUY2, 33, 17, 0},   {VIDEO_FORMAT_YUY2, 64, 48, 0},
        {VIDEO_FORMAT_NV12, 64, 48, 0},   {VIDEO_FORMAT_NV12, 176, 144, 0},
        {VIDEO_FORMAT_YUY2, 176, 144, 0}, {VIDEO_FORMAT_I420, 31, 9, 0},
        {VIDEO_FORMAT_YUY2, 1, 1, 0},     {VIDEO_FORMAT_UYVY, 64, 48, 0},
    };
    const Look look{40, 90};
    Settings settings(look);
    tobs::FilteredSource source(settings.data);
    std::uint32_t seed = 50;
    for (const FormatCase& c : steps) {
        SCOPED_TRACE(Name(c.format) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        // Two frames of each: the second on a picture already set.
        for (int i = 0; i < 2; ++i) {
            const Picture in = tobs::RandomPicture(c.format, c.width, c.height, c.pad, seed++);
            EXPECT_EQ(Difference(Expected(in, look), source.Push(in)), "");
        }
    }
}

// Stores Scale and Intensity as the settings a new effect loads.
void Store(int scale, int intensity) {
    // The module is declared before the session and so outlives it.
    lumisect::host::EffectModule module(EffectModuleFile());
    lumisect::host::EffectSession session(module);
    session.SetScale(scale);
    session.SetIntensity(intensity);
    // The values go to the store at this call, so it has to follow both setters and precede Close.
    session.KeepValues();
    session.Close();
}

TEST(ObsFilter, DefaultsAreTheStoredSettingsAndFiltersLeaveThemAlone) {
    // Has to come before the first filter is made, as the expected defaults are these two values.
    Store(40, 70);
    {
        Settings empty;
        tobs::FilteredSource source(empty.data);
        // This call returns a new reference, released below. The settings object passed in was
        // empty, so the getters can answer 40, 70 and true just from the defaults.
        obs_data_t* settings = obs_source_get_settings(source.Filter());
        EXPECT_EQ(obs_data_get_int(settings, "scale"), 40);
        EXPECT_EQ(obs_data_get_int(settings, "intensity"), 70);
        EXPECT_TRUE(obs_data_get_bool(settings, "enabled"));
        obs_data_release(settings);
        const Picture in = tobs::RandomPicture(VIDEO_FORMAT_YUY2, 64, 16, 0, 70);
        EXPECT_EQ(Difference(Expected(in, {40, 70}), source.Push(in)), "");

        // Two more sources, each with values of its own, released in turn.
        Settings a(Look{10, 20}), b(Look{90, 100});
        // Held by pointer so that it can be destroyed in mid-scope, while the source made from the
        // empty settings is still alive.
        auto first = std::make_unique<tobs::FilteredSource>(a.data);
        const Picture one = tobs::RandomPicture(VIDEO_FORMAT_NV12, 64, 16, 0, 71);
        EXPECT_EQ(Difference(Expected(one, {10, 20}), first->Push(one)), "");
        first.reset();
        tobs::FilteredSource second(b.data);
        // The same picture as before with other settings: a result computed with 10 and 20 would
        // differ from the one expected here.
        EXPECT_EQ(Difference(Expected(one, {90, 100}), second.Push(one)), "");
    }
    // Read after the block has closed, so that the release of the filters is covered too: had one
    // saved its values on the way out, 40 and 70 would be gone.
    lumisect::host::EffectModule module(EffectModuleFile());
    const auto stored = lumisect::host::ReadStoredValues(module);
    EXPECT_EQ(stored.scale, 40);
    EXPECT_EQ(stored.intensity, 70);
    // Leaves 100 and 100 as the stored settings for tests that run later in the program.
    Store(100, 100);
}

TEST(ObsWithoutModule, SaysSoOnceAndPassesFramesUnchanged) {
    const char* module = std::getenv("LUMISECT_MODULE");
    // Skips in an ordinary run, where the variable is unset or names a real file.
    if (!module || fs::exists(module))
        GTEST_SKIP() << "runs with LUMISECT_MODULE naming a file that does not exist";
    // The plug-in writes this while it loads in SetUp, so the line is there before a source
    // exists.
    EXPECT_EQ(LinesWith("cannot use the effect module, Lumisect filters pass frames unchanged"),
              1u);
    EXPECT_THAT(tobs::LogLines(), testing::Contains(HasSubstr(module)));
    Settings settings(Look{50, 100});
    tobs::FilteredSource source(settings.data);
    // This second message belongs to the filter just created, and is expected before the first
    // frame.
    EXPECT_EQ(LinesWith("'lumisect' passes frames unchanged: no effect module"), 1u);
    for (const video_format format : {VIDEO_FORMAT_YUY2, VIDEO_FORMAT_NV12}) {
        SCOPED_TRACE(Name(format));
        const Picture in = tobs::RandomPicture(format, 64, 32, 0, 90);
        // The expected picture is the input itself, although a scale of 50 is set: without the
        // module the settings have no effect.
        EXPECT_EQ(Difference(in, source.Push(in)), "");
    }
}

} // namespace
