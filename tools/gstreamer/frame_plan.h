// The element's arithmetic, free of GStreamer and of the effect: which
// formats it takes, how a mapped frame is handed to in-place processing, and
// time conversions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumisect::gst {

// How a format's luma reaches the effect.
enum class LumaRoute {
    Packed,    // luma where YUY2 has it: the lines go to the effect whole
    LumaLines, // the luma samples alone, through the host's luma path
};

struct TakenFormat {
    const char* name; // GStreamer's format string
    LumaRoute route;
};

// The 8-bit Y'CbCr formats the element takes, in the order it offers them:
// YUY2 first, as before. Chroma and alpha are never touched.
inline constexpr TakenFormat kTakenFormats[] = {
    {"YUY2", LumaRoute::Packed},     {"YVYU", LumaRoute::Packed},    {"UYVY", LumaRoute::LumaLines},
    {"VYUY", LumaRoute::LumaLines},  {"I420", LumaRoute::LumaLines}, {"YV12", LumaRoute::LumaLines},
    {"NV12", LumaRoute::LumaLines},  {"NV21", LumaRoute::LumaLines}, {"Y42B", LumaRoute::LumaLines},
    {"NV16", LumaRoute::LumaLines},  {"NV61", LumaRoute::LumaLines}, {"Y444", LumaRoute::LumaLines},
    {"NV24", LumaRoute::LumaLines},  {"Y41B", LumaRoute::LumaLines}, {"YUV9", LumaRoute::LumaLines},
    {"YVU9", LumaRoute::LumaLines},  {"v308", LumaRoute::LumaLines}, {"IYU2", LumaRoute::LumaLines},
    {"GRAY8", LumaRoute::LumaLines}, {"AYUV", LumaRoute::LumaLines}, {"VUYA", LumaRoute::LumaLines},
    {"A420", LumaRoute::LumaLines},  {"AV12", LumaRoute::LumaLines},
};

// The entry for a format string, or nullptr for one the element refuses.
const TakenFormat* FindTakenFormat(const char* name);

// Bytes from the first luma sample to the end of the last one, for lines
// `stride` bytes apart and samples `step` bytes apart; 0 when the lines
// would overlap or the picture is empty.
std::uint64_t LumaBytesNeeded(std::int32_t width, std::int32_t height, std::int32_t stride,
                              std::int32_t step);

// How the bytes of one frame go to the effect. Lines start `stride` bytes
// apart; a buffer may end right after the last line's picture bytes, so the
// last line may be shorter than a stride.
struct FramePlan {
    enum class Kind {
        Whole,         // `bodyBytes` bytes hold every line at full stride
        ShortLastLine, // `bodyBytes` hold all lines but the last, which has
                       // only its picture bytes and goes through a scratch line
        TooSmall,      // the buffer cannot hold the picture
    };
    Kind kind = Kind::TooSmall;
    std::uint32_t bodyBytes = 0;
    std::size_t lastLineOffset = 0;
};

// `available` bytes from the first line's start; stride at least the line's
// picture bytes. Frames whose size does not fit 32 bits are too large.
FramePlan PlanFrame(std::size_t available, std::int32_t width, std::int32_t height,
                    std::int32_t stride);

// Nanoseconds to the effect's 100 ns units; a missing time gives 0.
std::int64_t ToReferenceTime(std::uint64_t nanoseconds, bool valid);

} // namespace lumisect::gst
