// The element in a GstHarness: bytes in every format it takes, times, live
// property changes, bypass, padded and odd pictures, read-only and shared
// buffers, format and size changes, refusals and a missing module. Each process gets a scratch
// plug-in registry and a scratch settings store; only our plug-in is scanned.
#include "host/effect_session.h"
#include "host/module.h"
#include "support/expected_picture.h"
#include "support/scratch_settings.h"

#include <gmock/gmock.h>
#include <gst/check/gstharness.h>
#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gstinterpolationcontrolsource.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

std::string Caps(int width, int height, const char* format = "YUY2") {
    return "video/x-raw,format=" + std::string(format) + ",width=" + std::to_string(width) +
           ",height=" + std::to_string(height) + ",framerate=25/1";
}

// Bytes that differ from line to line and reach every luma value.
Bytes Pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>((i * 37 + i / 251) & 0xFF);
    return b;
}

GstBuffer* BufferOf(const Bytes& bytes) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
    gst_buffer_fill(buffer, 0, bytes.data(), bytes.size());
    return buffer;
}

Bytes BytesOf(GstBuffer* buffer) {
    Bytes b(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, b.data(), b.size());
    return b;
}

// What the effect's rules make of `in`: a picture of width x height whose
// lines start `stride` bytes apart from `offset` on; every byte outside the
// picture stays. A last line may end right after its picture bytes.
struct Effect {
    int scale = 100;
    int intensity = 100;
    bool mmx = false;

    Bytes Apply(const Bytes& in, int width, int height, std::size_t stride,
                std::size_t offset = 0) const {
        const lumisect::testing::ExpectedPicture look{
            .scale = scale, .width = width, .intensity = intensity, .lift = mmx};
        Bytes out = in;
        for (int y = 0; y < height; ++y) {
            const std::size_t at = offset + static_cast<std::size_t>(y) * stride;
            const std::vector<std::uint8_t> line = look.Line(in.data() + at);
            std::copy(line.begin(), line.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return out;
    }
};

// Where a picture's luma samples lie in a buffer: the first one at `offset`,
// `step` bytes apart, lines `stride` bytes apart.
struct LumaLayout {
    std::size_t offset;
    int stride, step;
};

// GStreamer's own layout of a format without a video meta.
LumaLayout DefaultLayout(const GstVideoInfo& info) {
    const int plane = GST_VIDEO_INFO_COMP_PLANE(&info, 0);
    return {GST_VIDEO_INFO_PLANE_OFFSET(&info, plane) + GST_VIDEO_INFO_COMP_POFFSET(&info, 0),
            GST_VIDEO_INFO_COMP_STRIDE(&info, 0), GST_VIDEO_INFO_COMP_PSTRIDE(&info, 0)};
}

// What the effect's rules make of the luma of a width x height picture laid
// out as `at` says: each line's samples as in a YUY2 line of that width;
// every other byte (chroma, alpha, padding) as it was.
Bytes LumaApplied(const Effect& effect, const Bytes& in, int width, int height,
                  const LumaLayout& at) {
    const lumisect::testing::ExpectedPicture look{
        .scale = effect.scale, .width = width, .intensity = effect.intensity, .lift = effect.mmx};
    Bytes out = in;
    Bytes yuy2(2 * static_cast<std::size_t>(width), 0x80);
    for (int y = 0; y < height; ++y) {
        const std::size_t line = at.offset + static_cast<std::size_t>(y) * at.stride;
        for (int x = 0; x < width; ++x)
            yuy2[2 * x] = in[line + static_cast<std::size_t>(x) * at.step];
        const Bytes done = look.Line(yuy2.data());
        for (int x = 0; x < width; ++x)
            out[line + static_cast<std::size_t>(x) * at.step] = done[2 * x];
    }
    return out;
}

// Reports the first byte that differs, with its line and column.
::testing::AssertionResult SameBytes(const Bytes& want, const Bytes& got, int stride) {
    if (want.size() != got.size())
        return ::testing::AssertionFailure() << "sizes " << want.size() << " and " << got.size();
    for (std::size_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i])
            return ::testing::AssertionFailure()
                   << "byte " << i << " (line " << i / stride << ", offset " << i % stride
                   << "): expected " << int(want[i]) << ", got " << int(got[i]);
    return ::testing::AssertionSuccess();
}

class ElementTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (GstHarness* h : m_harnesses)
            gst_harness_teardown(h);
        if (m_bus)
            gst_object_unref(m_bus);
    }

    // A harness around a new element with these properties set.
    GstHarness* Harness(const std::string& caps,
                        std::initializer_list<std::pair<const char*, int>> ints = {},
                        const char* module = nullptr) {
        GstElement* element = gst_element_factory_make("lumisect", nullptr);
        EXPECT_NE(element, nullptr);
        for (const auto& [name, value] : ints)
            g_object_set(element, name, value, nullptr);
        if (module)
            g_object_set(element, "module", module, nullptr);
        GstHarness* h = gst_harness_new_with_element(element, "sink", "src");
        gst_object_unref(element);
        m_harnesses.push_back(h);
        if (!caps.empty())
            gst_harness_set_src_caps_str(h, caps.c_str());
        return h;
    }

    // Pushes one buffer and returns what came out (nullptr if nothing).
    static GstBuffer* Through(GstHarness* h, GstBuffer* in) {
        EXPECT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
        return gst_harness_try_pull(h);
    }

    Bytes Processed(GstHarness* h, const Bytes& in) {
        GstBuffer* out = Through(h, BufferOf(in));
        if (!out) {
            ADD_FAILURE() << "no output buffer";
            return {};
        }
        Bytes b = BytesOf(out);
        gst_buffer_unref(out);
        return b;
    }

    // Which kernel the module chose: luma 0x10 at Scale and Intensity 100
    // becomes 0 (plain) or 63 (MMX).
    bool KernelIsMmx() {
        GstHarness* h = Harness(Caps(2, 1), {{"scale", 100}, {"intensity", 100}});
        const Bytes out = Processed(h, {0x10, 0x80, 0x10, 0x80});
        EXPECT_EQ(out.size(), 4u);
        const int y = out.empty() ? -1 : out[0];
        EXPECT_TRUE(y == 0 || y == 63) << "luma 0x10 became " << y;
        return y == 63;
    }

    // The first error the element posted, as "message | debug".
    std::string ErrorOf() {
        if (!m_bus) {
            ADD_FAILURE() << "no bus watched";
            return {};
        }
        GstMessage* msg = gst_bus_pop_filtered(m_bus, GST_MESSAGE_ERROR);
        if (!msg)
            return {};
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(msg, &error, &debug);
        std::string text = std::string(error->message) + " | " + (debug ? debug : "");
        g_error_free(error);
        g_free(debug);
        gst_message_unref(msg);
        return text;
    }

    void WatchBus(GstElement* element) {
        m_bus = gst_bus_new();
        gst_element_set_bus(element, m_bus);
    }

    std::vector<GstHarness*> m_harnesses;
    GstBus* m_bus = nullptr;
};

TEST_F(ElementTest, PicturesComeOutAsTheEffectsArithmeticSays) {
    const bool mmx = KernelIsMmx();
    struct Case {
        int width, height, scale, intensity;
    };
    // Odd widths have a padded line in GStreamer's own layout.
    const Case cases[] = {{64, 4, 100, 100}, {64, 4, 50, 65},  {320, 3, 37, 26}, {33, 5, 100, 100},
                          {641, 2, 50, 52},  {1, 3, 100, 100}, {64, 4, 0, 100},  {64, 4, 100, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " scale " +
                     std::to_string(c.scale) + " intensity " + std::to_string(c.intensity));
        GstVideoInfo info;
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_YUY2, c.width, c.height);
        const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        GstHarness* h =
            Harness(Caps(c.width, c.height), {{"scale", c.scale}, {"intensity", c.intensity}});
        const Bytes in = Pattern(GST_VIDEO_INFO_SIZE(&info));
        const Effect effect{c.scale, c.intensity, mmx};
        EXPECT_TRUE(
            SameBytes(effect.Apply(in, c.width, c.height, stride), Processed(h, in), stride));
    }
}

// Every format the element takes, at even and odd sizes: the luma as the
// effect's rules say, every chroma, alpha and padding byte as it was, and
// the buffer posterized where it lies.
TEST_F(ElementTest, EveryFormatItTakesHasOnlyItsLumaPosterizedInPlace) {
    const bool mmx = KernelIsMmx();
    const char* formats[] = {"YUY2", "YVYU", "UYVY",  "VYUY", "I420", "YV12", "NV12", "NV21",
                             "Y42B", "NV16", "NV61",  "Y444", "NV24", "Y41B", "YUV9", "YVU9",
                             "v308", "IYU2", "GRAY8", "AYUV", "VUYA", "A420", "AV12"};
    struct Size {
        int width, height;
    };
    // A band of lines and a last, shorter one; odd widths and heights.
    const Size sizes[] = {{64, 4}, {33, 5}, {643, 7}, {1, 1}, {320, 240}};
    const Effect effect{50, 65, mmx};
    for (const char* format : formats) {
        for (const Size& size : sizes) {
            SCOPED_TRACE(std::string(format) + " " + std::to_string(size.width) + "x" +
                         std::to_string(size.height));
            GstVideoInfo info;
            ASSERT_TRUE(gst_video_info_set_format(&info, gst_video_format_from_string(format),
                                                  size.width, size.height));
            GstHarness* h = Harness(Caps(size.width, size.height, format),
                                    {{"scale", effect.scale}, {"intensity", effect.intensity}});
            const Bytes in = Pattern(GST_VIDEO_INFO_SIZE(&info));
            GstBuffer* buffer = BufferOf(in);
            GstMemory* memory = gst_buffer_peek_memory(buffer, 0);
            GstBuffer* out = Through(h, buffer);
            ASSERT_NE(out, nullptr);
            const LumaLayout at = DefaultLayout(info);
            EXPECT_TRUE(SameBytes(LumaApplied(effect, in, size.width, size.height, at),
                                  BytesOf(out), at.stride));
            EXPECT_EQ(gst_buffer_peek_memory(out, 0), memory);
            gst_buffer_unref(out);
        }
    }
}

// A video meta may pad the luma lines and move the planes; the element
// follows it and keeps the padding and the chroma.
TEST_F(ElementTest, PaddedPlanesFromAVideoMetaAreFollowed) {
    const bool mmx = KernelIsMmx();
    const int width = 33, height = 5;
    const Effect effect{100, 100, mmx};
    struct Case {
        const char* format;
        int planes;
        gsize offsets[GST_VIDEO_MAX_PLANES];
        gint strides[GST_VIDEO_MAX_PLANES];
        std::size_t size;
        LumaLayout luma;
    };
    const Case cases[] = {
        {"NV12", 2, {16, 16 + 48 * 5 + 8}, {48, 48}, 16 + 48 * 5 + 8 + 48 * 3, {16, 48, 1}},
        {"I420",
         3,
         {8, 8 + 40 * 5, 8 + 40 * 5 + 24 * 3},
         {40, 24, 24},
         8 + 40 * 5 + 24 * 6,
         {8, 40, 1}},
        {"AYUV", 1, {4}, {33 * 4 + 12}, 4 + (33 * 4 + 12) * 5, {5, 33 * 4 + 12, 4}},
        {"GRAY8", 1, {0}, {64}, 64 * 4 + 33, {0, 64, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        GstHarness* h = Harness(Caps(width, height, c.format));
        const Bytes in = Pattern(c.size);
        GstBuffer* buffer = BufferOf(in);
        gst_buffer_add_video_meta_full(
            buffer, GST_VIDEO_FRAME_FLAG_NONE, gst_video_format_from_string(c.format), width,
            height, c.planes, const_cast<gsize*>(c.offsets), const_cast<gint*>(c.strides));
        GstBuffer* out = Through(h, buffer);
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(
            SameBytes(LumaApplied(effect, in, width, height, c.luma), BytesOf(out), c.luma.stride));
        gst_buffer_unref(out);
    }
}

// New caps in the middle of a stream (a webcam changing mode, a source
// resized): the element goes on, each picture as the effect's rules say.
TEST_F(ElementTest, APictureSizeChangedMidStreamIsTakenUp) {
    const bool mmx = KernelIsMmx();
    struct Step {
        const char* name;
        int width, height;
    };
    const Step steps[] = {{"start", 64, 4},     {"bigger", 160, 120},  {"smaller", 32, 2},
                          {"odd width", 33, 5}, {"odd to odd", 37, 3}, {"same again", 37, 3},
                          {"back", 64, 4}};
    GstHarness* h =
        Harness(Caps(steps[0].width, steps[0].height), {{"scale", 50}, {"intensity", 65}});
    WatchBus(h->element);
    const Effect effect{50, 65, mmx};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        gst_harness_set_src_caps_str(h, Caps(step.width, step.height).c_str());
        GstVideoInfo info;
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_YUY2, step.width, step.height);
        const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        const Bytes in = Pattern(GST_VIDEO_INFO_SIZE(&info));
        EXPECT_TRUE(
            SameBytes(effect.Apply(in, step.width, step.height, stride), Processed(h, in), stride));
        EXPECT_EQ(ErrorOf(), "");
    }
}

// A source switching formats as well as sizes, and back to the packed route.
TEST_F(ElementTest, AFormatChangedMidStreamIsTakenUp) {
    const bool mmx = KernelIsMmx();
    struct Step {
        const char* format;
        int width, height;
    };
    const Step steps[] = {{"YUY2", 64, 4}, {"I420", 64, 4},   {"NV12", 33, 5},
                          {"YUY2", 33, 5}, {"GRAY8", 643, 7}, {"UYVY", 160, 120},
                          {"AYUV", 3, 2},  {"NV12", 3, 2},    {"YVYU", 64, 4}};
    GstHarness* h = Harness(Caps(64, 4), {{"scale", 50}, {"intensity", 65}});
    WatchBus(h->element);
    const Effect effect{50, 65, mmx};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.format) + " " + std::to_string(step.width) + "x" +
                     std::to_string(step.height));
        gst_harness_set_src_caps_str(h, Caps(step.width, step.height, step.format).c_str());
        GstVideoInfo info;
        gst_video_info_set_format(&info, gst_video_format_from_string(step.format), step.width,
                                  step.height);
        const LumaLayout at = DefaultLayout(info);
        const Bytes in = Pattern(GST_VIDEO_INFO_SIZE(&info));
        EXPECT_TRUE(SameBytes(LumaApplied(effect, in, step.width, step.height, at),
                              Processed(h, in), at.stride));
        EXPECT_EQ(ErrorOf(), "");
    }
    // A format it cannot take, mid-stream: refused, not processed.
    gst_harness_set_src_caps_str(h, Caps(64, 4, "RGBx").c_str());
    EXPECT_EQ(gst_harness_push(h, BufferOf(Pattern(1024))), GST_FLOW_NOT_NEGOTIATED);
}

// A buffer whose video meta lays lines out wider than GStreamer's default,
// as a capture device or a hardware decoder may.
GstBuffer* PaddedBuffer(const Bytes& bytes, int width, int height, int stride, gsize offset = 0,
                        GstVideoFormat format = GST_VIDEO_FORMAT_YUY2) {
    GstBuffer* buffer = BufferOf(bytes);
    gsize offsets[GST_VIDEO_MAX_PLANES] = {offset};
    gint strides[GST_VIDEO_MAX_PLANES] = {stride};
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, format, width, height, 1,
                                   offsets, strides);
    return buffer;
}

TEST_F(ElementTest, PaddedLinesFromAVideoMetaAreFollowedAndTheirPaddingKept) {
    const bool mmx = KernelIsMmx();
    const int width = 37, height = 4;
    GstHarness* h = Harness(Caps(width, height), {{"scale", 100}, {"intensity", 100}});
    const Effect effect{100, 100, mmx};
    // A padded stride, the default one, a padded one again, and a buffer
    // that ends right after its last line's picture.
    struct Case {
        int stride;
        std::size_t size;
    };
    const Case cases[] = {{2 * 38 + 40, (2 * 38 + 40) * height},
                          {76, 76 * height},
                          {256, 256 * height},
                          {200, 200 * (height - 1) + 76}};
    for (const Case& c : cases) {
        SCOPED_TRACE("stride " + std::to_string(c.stride) + ", " + std::to_string(c.size) +
                     " bytes");
        const Bytes in = Pattern(c.size);
        GstBuffer* out = Through(h, PaddedBuffer(in, width, height, c.stride));
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(SameBytes(effect.Apply(in, width, height, c.stride), BytesOf(out), c.stride));
        gst_buffer_unref(out);
    }

    // The picture may start part-way into the buffer; the bytes before it stay.
    const std::size_t offset = 48;
    const Bytes in = Pattern(offset + 116 * height);
    GstBuffer* out = Through(h, PaddedBuffer(in, width, height, 116, offset));
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(SameBytes(effect.Apply(in, width, height, 116, offset), BytesOf(out), 116));
    gst_buffer_unref(out);
}

// With a video meta the element finds the shortfall itself; without one
// GstVideoFilter alone would pass the buffer on unprocessed.
TEST_F(ElementTest, ABufferTooSmallForItsPictureEndsTheStreamWithAnErrorNamingTheSizes) {
    struct Case {
        const char* name;
        const char* format;
        bool meta;
        int width, stride;
        std::size_t size;
        const char* sizes;
    };
    const Case cases[] = {
        {"meta", "YUY2", true, 64, 128, 128 * 3 + 10,
         "394 bytes for YUY2 64x4 with lines 128 bytes apart, "
         "which needs 512"},
        {"meta, padded lines", "YUY2", true, 37, 200, 200 * 3 + 75,
         "675 bytes for YUY2 37x4 with lines 200 bytes apart, which needs 676"},
        {"no meta", "YUY2", false, 64, 128, 128 * 4 - 1,
         "511 bytes for YUY2 64x4 with lines 128 bytes apart, which needs 512"},
        {"no meta, odd width", "YUY2", false, 37, 76, 76 * 4 - 2,
         "302 bytes for YUY2 37x4 with lines 76 bytes apart, which needs 304"},
        // The luma's last sample is the last byte the element needs.
        {"meta, luma", "GRAY8", true, 37, 64, 64 * 3 + 36,
         "228 bytes for GRAY8 37x4 with lines 64 bytes apart, which needs 229"},
        {"no meta, planar", "I420", false, 64, 64, 64 * 4 * 3 / 2 - 1,
         "383 bytes for I420 64x4 with lines 64 bytes apart, which needs 384"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GstHarness* h = Harness(Caps(c.width, 4, c.format));
        WatchBus(h->element);
        const Bytes in = Pattern(c.size);
        GstBuffer* buffer = c.meta ? PaddedBuffer(in, c.width, 4, c.stride, 0,
                                                  gst_video_format_from_string(c.format))
                                   : BufferOf(in);
        EXPECT_EQ(gst_harness_push(h, buffer), GST_FLOW_ERROR);
        EXPECT_EQ(gst_harness_try_pull(h), nullptr) << "the buffer must not pass on";
        const std::string error = ErrorOf();
        EXPECT_THAT(error, HasSubstr("too small for its picture"));
        EXPECT_THAT(error, HasSubstr(c.sizes));
        EXPECT_EQ(gst_bus_pop_filtered(m_bus, GST_MESSAGE_WARNING), nullptr);
        // The stream stays ended, even for a buffer of the right size.
        GstVideoInfo info;
        gst_video_info_set_format(&info, gst_video_format_from_string(c.format), c.width, 4);
        const std::size_t whole = std::max<std::size_t>(static_cast<std::size_t>(c.stride) * 4,
                                                        GST_VIDEO_INFO_SIZE(&info));
        EXPECT_EQ(gst_harness_push(h, BufferOf(Pattern(whole))), GST_FLOW_ERROR);
        gst_object_unref(m_bus);
        m_bus = nullptr;
    }
}

// Luma lines a video meta lays closer than a line, or upwards from the
// first: refused, never followed out of the buffer.
TEST_F(ElementTest, LumaLinesThatOverlapOrRunBackwardsAreAnError) {
    for (const int stride : {10, 0, -64}) {
        SCOPED_TRACE("stride " + std::to_string(stride));
        GstHarness* h = Harness(Caps(37, 4, "GRAY8"));
        WatchBus(h->element);
        const Bytes in = Pattern(64 * 4);
        EXPECT_EQ(gst_harness_push(h, PaddedBuffer(in, 37, 4, stride, 0, GST_VIDEO_FORMAT_GRAY8)),
                  GST_FLOW_ERROR);
        EXPECT_EQ(gst_harness_try_pull(h), nullptr);
        EXPECT_THAT(ErrorOf(), HasSubstr("lines overlap"));
        gst_object_unref(m_bus);
        m_bus = nullptr;
    }
}

TEST_F(ElementTest, TimeStampsAndFlagsAreKeptAndTheBufferIsNotCopied) {
    GstHarness* h = Harness(Caps(16, 2));
    struct Case {
        GstClockTime pts, duration;
    };
    const Case cases[] = {{0, 40 * GST_MSECOND},
                          {123456789, 40 * GST_MSECOND},
                          {GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE}};
    for (const Case& c : cases) {
        GstBuffer* in = BufferOf(Pattern(64));
        GST_BUFFER_PTS(in) = c.pts;
        GST_BUFFER_DURATION(in) = c.duration;
        GST_BUFFER_OFFSET(in) = 7;
        GST_BUFFER_FLAG_SET(in, GST_BUFFER_FLAG_DISCONT);
        GstMemory* memory = gst_buffer_peek_memory(in, 0);
        GstBuffer* out = Through(h, in);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(GST_BUFFER_PTS(out), c.pts);
        EXPECT_EQ(GST_BUFFER_DURATION(out), c.duration);
        EXPECT_EQ(GST_BUFFER_OFFSET(out), 7u);
        EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DISCONT));
        // A writable buffer is posterized where it lies.
        EXPECT_EQ(gst_buffer_peek_memory(out, 0), memory);
        gst_buffer_unref(out);
    }
}

TEST_F(ElementTest, APropertyChangedWhilePlayingAppliesFromTheNextBuffer) {
    const bool mmx = KernelIsMmx();
    GstHarness* h = Harness(Caps(64, 2), {{"scale", 100}, {"intensity", 100}});
    const Bytes in = Pattern(256);
    EXPECT_TRUE(SameBytes(Effect{100, 100, mmx}.Apply(in, 64, 2, 128), Processed(h, in), 128));
    g_object_set(h->element, "scale", 50, "intensity", 39, nullptr);
    int scale = 0;
    g_object_get(h->element, "scale", &scale, nullptr);
    EXPECT_EQ(scale, 50);
    EXPECT_TRUE(SameBytes(Effect{50, 39, mmx}.Apply(in, 64, 2, 128), Processed(h, in), 128));
    g_object_set(h->element, "intensity", 0, nullptr);
    EXPECT_EQ(Processed(h, in), in);
}

TEST_F(ElementTest, AControlledIntensityFollowsTheBufferTimes) {
    const bool mmx = KernelIsMmx();
    GstHarness* h = Harness(Caps(64, 2), {{"scale", 100}});
    GstControlSource* source = gst_interpolation_control_source_new();
    g_object_set(source, "mode", GST_INTERPOLATION_MODE_NONE, nullptr);
    auto* timed = GST_TIMED_VALUE_CONTROL_SOURCE(source);
    // The direct binding maps 0..1 onto the property's 0..100.
    gst_timed_value_control_source_set(timed, 0, 0.0);
    gst_timed_value_control_source_set(timed, 1 * GST_SECOND, 0.65);
    gst_object_add_control_binding(
        GST_OBJECT(h->element),
        gst_direct_control_binding_new(GST_OBJECT(h->element), "intensity", source));
    gst_object_unref(source);

    const Bytes in = Pattern(256);
    struct Case {
        GstClockTime pts;
        int intensity;
    };
    for (const Case& c :
         {Case{0, 0}, Case{500 * GST_MSECOND, 0}, Case{GST_SECOND, 65}, Case{2 * GST_SECOND, 65}}) {
        SCOPED_TRACE("at " + std::to_string(c.pts / GST_MSECOND) + " ms");
        GstBuffer* buffer = BufferOf(in);
        GST_BUFFER_PTS(buffer) = c.pts;
        GstBuffer* out = Through(h, buffer);
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(
            SameBytes(Effect{100, c.intensity, mmx}.Apply(in, 64, 2, 128), BytesOf(out), 128));
        gst_buffer_unref(out);
    }
}

TEST_F(ElementTest, BypassPassesTheSameBufferUntouchedAndCanBeUndone) {
    const bool mmx = KernelIsMmx();
    GstHarness* h = Harness(Caps(64, 2), {{"scale", 100}, {"intensity", 100}});
    g_object_set(h->element, "bypass", TRUE, nullptr);
    const Bytes in = Pattern(256);
    GstBuffer* buffer = BufferOf(in);
    // A read-only view of the same buffer: a filter that wrote would copy.
    gst_buffer_ref(buffer);
    GstBuffer* out = Through(h, buffer);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out, buffer) << "a bypassed buffer must be passed on as it is";
    EXPECT_EQ(BytesOf(out), in);
    gst_buffer_unref(out);
    gst_buffer_unref(buffer);

    g_object_set(h->element, "bypass", FALSE, nullptr);
    EXPECT_TRUE(SameBytes(Effect{100, 100, mmx}.Apply(in, 64, 2, 128), Processed(h, in), 128));

    // Bypassed from the start, then switched on: the effect's own switch
    // follows, or the buffer would come out unchanged.
    GstHarness* fromStart =
        Harness(Caps(64, 2), {{"scale", 100}, {"intensity", 100}, {"bypass", TRUE}});
    GstBuffer* first = BufferOf(in);
    GstBuffer* passed = Through(fromStart, first);
    EXPECT_EQ(passed, first);
    if (passed)
        gst_buffer_unref(passed);
    g_object_set(fromStart->element, "bypass", FALSE, nullptr);
    EXPECT_TRUE(
        SameBytes(Effect{100, 100, mmx}.Apply(in, 64, 2, 128), Processed(fromStart, in), 128));
}

TEST_F(ElementTest, ReadOnlyAndSharedBuffersAreLeftAsTheyWere) {
    const bool mmx = KernelIsMmx();
    GstHarness* h = Harness(Caps(64, 2), {{"scale", 100}, {"intensity", 100}});
    const Bytes in = Pattern(256);
    const Bytes want = Effect{100, 100, mmx}.Apply(in, 64, 2, 128);

    // Memory that must not be written.
    Bytes frozen = in;
    GstBuffer* readOnly = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, frozen.data(), frozen.size(), 0, frozen.size(), nullptr, nullptr);
    GstBuffer* out = Through(h, readOnly);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(SameBytes(want, BytesOf(out), 128));
    EXPECT_EQ(frozen, in);
    gst_buffer_unref(out);

    // A buffer someone else still holds, and memory shared with another.
    GstBuffer* shared = BufferOf(in);
    gst_buffer_ref(shared);
    GstBuffer* other = gst_buffer_new();
    gst_buffer_append_memory(other, gst_buffer_get_memory(shared, 0));
    out = Through(h, shared);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(SameBytes(want, BytesOf(out), 128));
    EXPECT_EQ(BytesOf(shared), in);
    EXPECT_EQ(BytesOf(other), in);
    gst_buffer_unref(out);
    gst_buffer_unref(shared);
    gst_buffer_unref(other);
}

// RGB, deeper samples, tiled and irregular packings keep the refusal.
TEST_F(ElementTest, CapsOfFormatsItCannotTakeAreRefused) {
    for (const char* format :
         {"RGBx", "I420_10LE", "GRAY16_LE", "A420_10LE", "NV12_64Z32", "IYU1", "v210"}) {
        SCOPED_TRACE(format);
        GstHarness* h = Harness(Caps(64, 2, format));
        EXPECT_EQ(gst_harness_push(h, BufferOf(Pattern(512))), GST_FLOW_NOT_NEGOTIATED);
    }
    GstPad* sink = gst_element_get_static_pad(m_harnesses.front()->element, "sink");
    GstCaps* accepted = gst_pad_get_pad_template_caps(sink);
    GstCaps* rgb = gst_caps_from_string(Caps(64, 2, "RGBx").c_str());
    EXPECT_FALSE(gst_caps_can_intersect(accepted, rgb));
    gst_caps_unref(rgb);
    gst_caps_unref(accepted);
    gst_object_unref(sink);
}

TEST_F(ElementTest, APictureTheEffectCannotTakeEndsWithAnErrorNamingIt) {
    // Lines of 92684 bytes: more than 2^31 - 1 bytes of frame, which the
    // effect's 32-bit sizes cannot describe.
    GstHarness* h = Harness("");
    WatchBus(h->element);
    gst_harness_set_src_caps_str(h, Caps(46341, 23170).c_str());
    EXPECT_EQ(gst_harness_push(h, BufferOf(Pattern(64))), GST_FLOW_NOT_NEGOTIATED);
    const std::string error = ErrorOf();
    EXPECT_THAT(error, HasSubstr("refused YUY2 46341x23170"));
    EXPECT_THAT(error, HasSubstr("92684"));
}

TEST_F(ElementTest, AModuleThatCannotBeLoadedStopsTheStartWithItsReason) {
    const fs::path missing = fs::temp_directory_path() / "no-such-dir" / "liblumisect.so";
    struct Case {
        std::string module;
        const char* reason;
    };
    // The plug-in is a shared object but not an effect module.
    const Case cases[] = {{missing.string(), "cannot load"},
                          {LUMISECT_PLUGIN_FILE, "not an effect module"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        GstElement* element = gst_element_factory_make("lumisect", nullptr);
        ASSERT_NE(element, nullptr);
        g_object_set(element, "module", c.module.c_str(), nullptr);
        WatchBus(element);
        // Nothing is loaded before the element starts.
        EXPECT_EQ(gst_element_set_state(element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
        EXPECT_EQ(gst_element_set_state(element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        const std::string error = ErrorOf();
        EXPECT_THAT(error, HasSubstr(c.reason));
        EXPECT_THAT(error, HasSubstr(c.module));
        gst_element_set_state(element, GST_STATE_NULL);
        gst_object_unref(element);
        gst_object_unref(m_bus);
        m_bus = nullptr;
    }
}

TEST_F(ElementTest, TheModuleIsFoundFromTheEnvironmentOrBesideThePlugin) {
    const fs::path missing = fs::temp_directory_path() / "no-such-dir" / "liblumisect.so";
    setenv("LUMISECT_MODULE", missing.c_str(), 1);
    GstElement* element = gst_element_factory_make("lumisect", nullptr);
    ASSERT_NE(element, nullptr);
    WatchBus(element);
    EXPECT_EQ(gst_element_set_state(element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    EXPECT_THAT(ErrorOf(), HasSubstr(missing.string()));
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
    unsetenv("LUMISECT_MODULE");
    // The build tree has the module where an installation has it.
    GstHarness* found = Harness(Caps(64, 2));
    EXPECT_EQ(gst_harness_push(found, BufferOf(Pattern(256))), GST_FLOW_OK);
}

// Stored values, written the way any host writes them: through an effect
// object that is asked to keep its values.
void StoreSettings(int scale, int intensity) {
    lumisect::host::EffectModule module(LUMISECT_MODULE_FILE);
    lumisect::host::EffectSession session(module);
    session.SetScale(scale);
    session.SetIntensity(intensity);
    session.KeepValues();
    session.Close();
}

lumisect::host::ParameterValues StoredSettings() {
    lumisect::host::EffectModule module(LUMISECT_MODULE_FILE);
    lumisect::host::EffectSession session(module);
    return session.Loaded();
}

TEST_F(ElementTest, UnsetValuesComeFromTheStoreAndARunLeavesTheStoreAlone) {
    StoreSettings(40, 26);
    GstElement* element = gst_element_factory_make("lumisect", nullptr);
    ASSERT_NE(element, nullptr);
    int scale = 0, intensity = 0;
    g_object_get(element, "scale", &scale, "intensity", &intensity, nullptr);
    EXPECT_EQ(scale, 100) << "before it starts the element reports its declared default";
    g_object_set(element, "intensity", 90, nullptr);
    GstHarness* h = gst_harness_new_with_element(element, "sink", "src");
    m_harnesses.push_back(h);
    gst_object_unref(element);
    gst_harness_set_src_caps_str(h, Caps(64, 2).c_str());
    gst_harness_play(h);
    g_object_get(element, "scale", &scale, "intensity", &intensity, nullptr);
    EXPECT_EQ(scale, 40);
    EXPECT_EQ(intensity, 90);
    g_object_set(element, "scale", 70, nullptr);
    EXPECT_EQ(gst_harness_push(h, BufferOf(Pattern(256))), GST_FLOW_OK);
    gst_element_set_state(element, GST_STATE_NULL);
    const lumisect::host::ParameterValues stored = StoredSettings();
    EXPECT_EQ(stored.scale, 40);
    EXPECT_EQ(stored.intensity, 26);
}

TEST_F(ElementTest, SaveKeepsTheRunsValuesAsTheStoredOnes) {
    StoreSettings(40, 26);
    GstHarness* h = Harness(Caps(64, 2), {{"scale", 60}});
    g_object_set(h->element, "save", TRUE, nullptr);
    EXPECT_EQ(gst_harness_push(h, BufferOf(Pattern(256))), GST_FLOW_OK);
    g_object_set(h->element, "intensity", 13, nullptr);
    EXPECT_EQ(gst_harness_push(h, BufferOf(Pattern(256))), GST_FLOW_OK);
    gst_element_set_state(h->element, GST_STATE_NULL);
    const lumisect::host::ParameterValues stored = StoredSettings();
    EXPECT_EQ(stored.scale, 60);
    EXPECT_EQ(stored.intensity, 13);
    StoreSettings(100, 100);
}

// Another writer stores 55/44 while the pipeline runs; an element that does
// not save leaves 55/44 when it stops, whatever it was given.
TEST_F(ElementTest, AChangeStoredWhileRunningOutlivesTheStop) {
    struct Case {
        const char* name;
        std::initializer_list<std::pair<const char*, int>> properties;
    };
    const Case cases[] = {
        {"nothing set", {}},
        {"scale set", {{"scale", 70}}},
        {"both set, save off", {{"scale", 70}, {"intensity", 10}, {"save", FALSE}}},
        {"bypass", {{"bypass", TRUE}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreSettings(20, 30);
        GstHarness* h = Harness(Caps(64, 2), c.properties);
        EXPECT_EQ(gst_harness_push(h, BufferOf(Pattern(256))), GST_FLOW_OK);
        StoreSettings(55, 44);
        EXPECT_EQ(gst_harness_push(h, BufferOf(Pattern(256))), GST_FLOW_OK);
        gst_element_set_state(h->element, GST_STATE_NULL);
        const lumisect::host::ParameterValues stored = StoredSettings();
        EXPECT_EQ(stored.scale, 55);
        EXPECT_EQ(stored.intensity, 44);
    }
    StoreSettings(100, 100);
}

// The store refuses the values (a file it cannot parse is left as it is):
// the element says so on the bus instead of stopping as if saved.
TEST_F(ElementTest, ASaveTheStoreRefusesIsAWarningThatSaysSo) {
    const fs::path store = fs::path(lumisect::testing::UseScratchSettings()) / "registry.reg";
    StoreSettings(40, 26);
    const std::string kept = [&] {
        std::ifstream in(store, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }();
    std::ofstream(store, std::ios::binary | std::ios::trunc) << "not a registry file\n";
    GstHarness* h = Harness(Caps(64, 2), {{"scale", 60}, {"save", TRUE}});
    WatchBus(h->element);
    EXPECT_EQ(gst_harness_push(h, BufferOf(Pattern(256))), GST_FLOW_OK);
    gst_element_set_state(h->element, GST_STATE_NULL);
    GstMessage* msg = gst_bus_pop_filtered(m_bus, GST_MESSAGE_WARNING);
    ASSERT_NE(msg, nullptr) << "no warning for settings that were not saved";
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_warning(msg, &error, &debug);
    EXPECT_THAT(error->message, HasSubstr("not saved"));
    EXPECT_THAT(debug ? debug : "", HasSubstr("Scale 60 and Intensity 100"));
    g_error_free(error);
    g_free(debug);
    gst_message_unref(msg);
    std::ofstream(store, std::ios::binary | std::ios::trunc) << kept;
    StoreSettings(100, 100);
}

TEST_F(ElementTest, InspectDocumentsThePropertiesWithTheEffectsDefaults) {
    GstElementFactory* factory = gst_element_factory_find("lumisect");
    ASSERT_NE(factory, nullptr);
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS),
                 "Filter/Effect/Video");
    GstElement* element = gst_element_factory_create(factory, nullptr);
    GObjectClass* klass = G_OBJECT_GET_CLASS(element);
    for (const char* name : {"scale", "intensity"}) {
        GParamSpec* property = g_object_class_find_property(klass, name);
        ASSERT_NE(property, nullptr) << name;
        const GParamSpecInt* range = G_PARAM_SPEC_INT(property);
        EXPECT_EQ(range->minimum, 0);
        EXPECT_EQ(range->maximum, 100);
        EXPECT_EQ(range->default_value, 100);
        EXPECT_TRUE(property->flags & GST_PARAM_CONTROLLABLE) << name;
        EXPECT_TRUE(property->flags & GST_PARAM_MUTABLE_PLAYING) << name;
    }
    EXPECT_NE(g_object_class_find_property(klass, "bypass"), nullptr);
    gst_object_unref(element);
    gst_object_unref(factory);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    lumisect::testing::UseScratchSettings();
    // A registry of this process's own that knows only our plug-in; scanned
    // in this process, which also suits a sanitizer build.
    const fs::path registry = fs::path(lumisect::testing::UseScratchSettings()) / "registry.bin";
    setenv("GST_REGISTRY_1_0", registry.c_str(), 1);
    setenv("GST_PLUGIN_PATH_1_0", LUMISECT_GST_PLUGIN_DIR, 1);
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
    unsetenv("LUMISECT_MODULE");
    gst_init(&argc, &argv);
    const int result = RUN_ALL_TESTS();
    gst_deinit();
    return result;
}
