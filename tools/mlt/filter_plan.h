// The MLT filter's arithmetic, free of MLT and of the effect: how MLT's packed
// 4:2:2 image is handed to in-place processing, and what value a property
// has on a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumisect::mlt {

inline constexpr int kMinimum = 0;
inline constexpr int kMaximum = 100;

// MLT lays the lines of a yuv422 image 2 x width bytes apart with no padding.
// The effect takes lines an even number of bytes apart, so an odd width goes
// line by line through a scratch line of whole pixel pairs; the effect still
// sees the picture's own width, as the GStreamer element does.
struct ImagePlan {
    std::int32_t stride = 0;       // bytes between MLT's lines
    std::int32_t effectStride = 0; // bytes between lines as the effect is told
    bool lineByLine = false;       // odd width: one line at a time
    bool valid = false;            // a picture the effect can take
};

ImagePlan PlanImage(std::int32_t width, std::int32_t height);

// A property's value on a frame: the animated value clamped to 0..100, or
// the stored setting when the property was never set.
int ValueOnFrame(std::optional<int> animated, int stored);

} // namespace lumisect::mlt
