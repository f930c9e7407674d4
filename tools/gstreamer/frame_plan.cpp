/*
 * Looks up formats and does the size and time sums for one frame, without keeping state. Sizes are
 * worked out in 64 bits from checked positive inputs, so products of 32-bit values cannot wrap.
 * Refusals come back as values: nullptr, 0 or TooSmall.
 */
#include "gstreamer/frame_plan.h"

#include "host/plugin_support.h"

#include <cstring>
#include <limits>

namespace lumisect::gst {

const TakenFormat* FindTakenFormat(const char* name) {
    if (!name)
        return nullptr;
    for (const TakenFormat& f : kTakenFormats)
        if (std::strcmp(f.name, name) == 0)
            return &f;
    return nullptr;
}

std::uint64_t LumaBytesNeeded(std::int32_t width, std::int32_t height, std::int32_t stride,
                              std::int32_t step) {
    if (width <= 0 || height <= 0 || step <= 0)
        return 0;
    // The last sample counts as one byte, not a whole step: width 4 and step 2 give 3 * 2 + 1 = 7.
    const std::uint64_t line =
        std::uint64_t{static_cast<std::uint32_t>(width) - 1} * static_cast<std::uint32_t>(step) + 1;
    if (height > 1 && (stride <= 0 || static_cast<std::uint64_t>(stride) < line))
        return 0;
    const std::uint64_t apart = height > 1 ? static_cast<std::uint32_t>(stride) : 0;
    return apart * static_cast<std::uint32_t>(height - 1) + line;
}

FramePlan PlanFrame(std::size_t available, std::int32_t width, std::int32_t height,
                    std::int32_t stride) {
    FramePlan plan;
    const std::size_t line = host::Yuy2LineBytes(width);
    if (height <= 0 || line == 0 || stride <= 0 || static_cast<std::size_t>(stride) < line)
        return plan;
    const std::uint64_t full =
        std::uint64_t{static_cast<std::uint32_t>(stride)} * static_cast<std::uint32_t>(height);
    if (full > std::numeric_limits<std::uint32_t>::max())
        return plan;
    if (available >= full) {
        plan.kind = FramePlan::Kind::Whole;
        plan.bodyBytes = static_cast<std::uint32_t>(full);
        return plan;
    }
    const std::uint64_t body = full - static_cast<std::uint32_t>(stride);
    // With 8 picture bytes, stride 16 and height 3, full is 48 and body 32, so 40 to 47 available
    // bytes land here.
    if (available >= body + line) {
        plan.kind = FramePlan::Kind::ShortLastLine;
        plan.bodyBytes = static_cast<std::uint32_t>(body);
        plan.lastLineOffset = static_cast<std::size_t>(body);
    }
    return plan;
}

std::int64_t ToReferenceTime(std::uint64_t nanoseconds, bool valid) {
    if (!valid)
        return 0;
    // Division rounds down: 199 ns becomes 1 unit.
    return static_cast<std::int64_t>(nanoseconds / 100);
}

} // namespace lumisect::gst
