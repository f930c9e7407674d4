#include "gstreamer/frame_plan.h"

#include <limits>

namespace lumisect::gst {

std::size_t Yuy2LineBytes(std::int32_t width) {
    if (width <= 0)
        return 0;
    return (static_cast<std::size_t>(width) + 1) / 2 * 4;
}

FramePlan PlanFrame(std::size_t available, std::int32_t width, std::int32_t height,
                    std::int32_t stride) {
    FramePlan plan;
    const std::size_t line = Yuy2LineBytes(width);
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

std::int64_t FrameDuration(std::int32_t num, std::int32_t den) {
    if (num <= 0 || den <= 0)
        return 0;
    return static_cast<std::int64_t>(10'000'000) * den / num;
}

std::vector<std::filesystem::path> ModuleCandidates(const std::filesystem::path& pluginDir,
                                                    const std::string& toLibDir) {
    constexpr const char* kModule = "liblumisect.so";
    std::vector<std::filesystem::path> out;
    if (pluginDir.empty())
        return out;
    if (!toLibDir.empty())
        out.push_back((pluginDir / toLibDir / kModule).lexically_normal());
    out.push_back(pluginDir / kModule);
    return out;
}

} // namespace lumisect::gst
