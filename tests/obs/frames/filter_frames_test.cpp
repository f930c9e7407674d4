// The filter on frames handed to it directly, as libobs hands them, each
// plane in memory that ends where a no-access page begins: tight and odd
// line spacings must be processed without a byte read or written outside
// the frame, and frames the effect cannot take go on unchanged. No OBS
// runs here, so these run in the sanitizer builds too.
#include "obs/luma_filter.h"
#include "obs/luma_rules.h"
#include "support/guarded_memory.h"
#include "support/kernel_probe.h"
#include "support/scratch_settings.h"

#include <gtest/gtest.h>
#include <util/base.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace tobs = lumisect::testing::obs;
using lumisect::obs::Filter;
using lumisect::obs::Plugin;
using lumisect::testing::GuardedBytes;

std::mutex g_logLock;
std::vector<std::string> g_log;

void KeepLog(int, const char* format, va_list args, void*) {
    char line[2048];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard guard(g_logLock);
    g_log.emplace_back(line);
}

std::size_t LinesWith(const std::string& text) {
    std::lock_guard guard(g_logLock);
    std::size_t n = 0;
    for (const std::string& line : g_log)
        n += line.find(text) != std::string::npos;
    return n;
}

const Plugin& TheModule() {
    static const auto plugin = [] {
        lumisect::testing::UseScratchSettings();
        base_set_log_handler(KeepLog, nullptr);
        return Plugin::Load(LUMISECT_MODULE_FILE, nullptr);
    }();
    return *plugin;
}

// Plane 0 of a frame in guarded memory: exactly `linesize` x `height` bytes.
struct GuardedFrame {
    GuardedBytes block;
    obs_source_frame frame{};
    std::vector<std::uint8_t> before;

    GuardedFrame(video_format format, std::uint32_t width, std::uint32_t height,
                 std::uint32_t linesize, std::uint32_t seed)
        : block(std::size_t{linesize} * height) {
        std::mt19937 random(seed);
        for (std::size_t i = 0; i < block.size(); ++i)
            block.data()[i] = static_cast<std::uint8_t>(random());
        before.assign(block.data(), block.data() + block.size());
        frame.format = format;
        frame.width = width;
        frame.height = height;
        frame.data[0] = block.data();
        frame.linesize[0] = linesize;
    }
    std::vector<std::uint8_t> Now() const { return {block.data(), block.data() + block.size()}; }
};

struct Case {
    video_format format;
    std::uint32_t width, height, linesize;
};

TEST(ObsFilterFrames, TightAndOddLineSpacingsStayInsideTheFrame) {
    ASSERT_NE(TheModule().module, nullptr) << TheModule().problem;
    const Case cases[] = {
        {VIDEO_FORMAT_YUY2, 64, 9, 128}, // tight, whole pixel pairs
        {VIDEO_FORMAT_YUY2, 75, 9, 150}, // odd width, tight: no room for the last pair
        {VIDEO_FORMAT_YUY2, 64, 9, 133}, // odd spacing
        {VIDEO_FORMAT_YVYU, 75, 9, 160}, // odd width with room
        {VIDEO_FORMAT_YUY2, 1, 1, 2},    // one pixel
        {VIDEO_FORMAT_UYVY, 75, 9, 150}, // luma at odd bytes, tight
        {VIDEO_FORMAT_NV12, 75, 9, 75},  // odd width, tight luma plane
        {VIDEO_FORMAT_Y800, 1, 3, 1},    // one sample a line
        {VIDEO_FORMAT_AYUV, 37, 5, 148}, // luma third of four, tight
        {VIDEO_FORMAT_I444, 40, 5, 41},  // odd spacing
    };
    const tobs::Look look{60, 80};
    Filter filter(TheModule(), "frames", {look.scale, look.intensity, true});
    const bool lift = lumisect::testing::KernelLifts(LUMISECT_MODULE_FILE);
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(get_video_format_name(c.format)) + " " + std::to_string(c.width) +
                     "x" + std::to_string(c.height) + " lines " + std::to_string(c.linesize));
        GuardedFrame f(c.format, c.width, c.height, c.linesize, seed++);
        ASSERT_NE(f.block.data(), nullptr);
        std::vector<std::uint8_t> want = f.before;
        tobs::ApplyRules(want.data(), c.linesize, c.height, c.width, c.format, look, lift);
        // Twice: once setting the picture, once on a picture already set.
        for (int i = 0; i < 2; ++i) {
            std::copy(f.before.begin(), f.before.end(), f.block.data());
            EXPECT_EQ(filter.Video(&f.frame), &f.frame);
            EXPECT_EQ(f.Now(), want);
        }
    }
}

TEST(ObsFilterFrames, FramesTheEffectCannotTakeGoOnUnchanged) {
    ASSERT_NE(TheModule().module, nullptr) << TheModule().problem;
    Filter filter(TheModule(), "refusals", {50, 100, true});
    const Case cases[] = {
        {VIDEO_FORMAT_YUY2, 64, 4, 100}, // lines shorter than the width
        {VIDEO_FORMAT_NV12, 64, 4, 63},
        {VIDEO_FORMAT_AYUV, 16, 4, 62}, // the last luma byte would lie past the line
        {VIDEO_FORMAT_YUY2, 0, 4, 16},
        {VIDEO_FORMAT_NV12, 16, 0, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(get_video_format_name(c.format)) + " " + std::to_string(c.width) +
                     "x" + std::to_string(c.height) + " lines " + std::to_string(c.linesize));
        GuardedFrame f(c.format, c.width, c.height, c.linesize, 40);
        if (c.height == 0) // no bytes at all: any address will do
            f.frame.data[0] = reinterpret_cast<std::uint8_t*>(&f);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(filter.Video(&f.frame), &f.frame);
            if (c.height) {
                EXPECT_EQ(f.Now(), f.before);
            }
        }
    }
    EXPECT_EQ(LinesWith("'refusals': YUY2 64x4 frames pass unchanged"), 1u);
    EXPECT_EQ(LinesWith("'refusals': NV12 64x4 frames pass unchanged"), 1u);

    // A frame without data, and none at all.
    obs_source_frame empty{};
    empty.format = VIDEO_FORMAT_YUY2;
    empty.width = empty.height = 16;
    empty.linesize[0] = 32;
    EXPECT_EQ(filter.Video(&empty), &empty);
    EXPECT_EQ(filter.Video(nullptr), nullptr);

    // And a good frame after them all is processed.
    GuardedFrame good(VIDEO_FORMAT_YUY2, 32, 2, 64, 41);
    std::vector<std::uint8_t> want = good.before;
    tobs::ApplyRules(want.data(), 64, 2, 32, VIDEO_FORMAT_YUY2, {50, 100},
                     lumisect::testing::KernelLifts(LUMISECT_MODULE_FILE));
    filter.Video(&good.frame);
    EXPECT_EQ(good.Now(), want);
}

TEST(ObsFilterFrames, UpdatesFromAnotherThreadMeetWholeFrames) {
    ASSERT_NE(TheModule().module, nullptr) << TheModule().problem;
    // Every frame is processed with one pair of values in force, never half
    // of one and half of the other: each result is one of the two pictures.
    const tobs::Look a{100, 100}, b{100, 30};
    Filter filter(TheModule(), "threads", {a.scale, a.intensity, true});
    const bool lift = lumisect::testing::KernelLifts(LUMISECT_MODULE_FILE);
    GuardedFrame f(VIDEO_FORMAT_NV12, 64, 32, 64, 50);
    std::vector<std::uint8_t> withA = f.before, withB = f.before;
    tobs::ApplyRules(withA.data(), 64, 32, 64, VIDEO_FORMAT_NV12, a, lift);
    tobs::ApplyRules(withB.data(), 64, 32, 64, VIDEO_FORMAT_NV12, b, lift);
    std::atomic<bool> stop{false};
    std::thread ui([&] {
        for (int i = 0; !stop; ++i)
            filter.Update(i % 2 ? lumisect::obs::Values{a.scale, a.intensity, true}
                                : lumisect::obs::Values{b.scale, b.intensity, true});
    });
    int mixed = 0;
    for (int i = 0; i < 300; ++i) {
        std::copy(f.before.begin(), f.before.end(), f.block.data());
        filter.Video(&f.frame);
        const auto now = f.Now();
        mixed += now != withA && now != withB;
    }
    stop = true;
    ui.join();
    EXPECT_EQ(mixed, 0);
}

} // namespace
