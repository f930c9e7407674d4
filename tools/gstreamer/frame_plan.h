// The element's arithmetic, free of GStreamer and of the effect: how a mapped
// frame is handed to in-place processing, and time conversions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumisect::gst {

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
