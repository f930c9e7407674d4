#include "gstreamer/frame_plan.h"

#include "host/plugin_support.h"

#include <limits>

namespace lumisect::gst {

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
    return static_cast<std::int64_t>(nanoseconds / 100);
}

} // namespace lumisect::gst
