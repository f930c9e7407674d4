/*
 * Holds the arithmetic for passing an image to the effect and for a property's value on a frame,
 * as plain functions without state.
 */
#include "mlt/filter_plan.h"

#include "host/plugin_support.h"

#include <algorithm>
#include <limits>

namespace lumisect::mlt {

ImagePlan PlanImage(std::int32_t width, std::int32_t height) {
    ImagePlan plan;
    if (width <= 0 || height <= 0)
        return plan;
    const std::int64_t stride = std::int64_t{width} * 2;
    const auto effectStride = static_cast<std::int64_t>(host::Yuy2LineBytes(width));
    // The effect takes a frame's size in 32 bits.
    if (effectStride * height > std::numeric_limits<std::uint32_t>::max() ||
        effectStride > std::numeric_limits<std::int32_t>::max())
        return plan;
    plan.stride = static_cast<std::int32_t>(stride);
    plan.effectStride = static_cast<std::int32_t>(effectStride);
    // Only an odd width makes the two differ: width 5 has 10 bytes a line, but three whole pixel
    // pairs take 12.
    plan.lineByLine = stride != effectStride;
    plan.valid = true;
    return plan;
}

int ValueOnFrame(std::optional<int> animated, int stored) {
    if (!animated)
        return stored;
    return std::clamp(*animated, kMinimum, kMaximum);
}

} // namespace lumisect::mlt
