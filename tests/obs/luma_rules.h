// What the OBS filter must make of a frame's luma plane, by the effect's
// rules and each format's own layout, without the filter's code.
#pragma once

#include "support/expected_picture.h"

#include <media-io/video-io.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumisect::testing::obs {

struct LumaLayout {
    int offset = 0; // of the first luma byte in plane 0
    int step = 1;   // bytes from one luma sample to the next
};

inline LumaLayout LayoutOf(video_format format) {
    switch (format) {
    case VIDEO_FORMAT_YUY2:
    case VIDEO_FORMAT_YVYU:
        return {0, 2};
    case VIDEO_FORMAT_UYVY:
        return {1, 2};
    case VIDEO_FORMAT_AYUV:
        return {2, 4}; // V U Y A
    default:
        return {0, 1};
    }
}

struct Look {
    int scale = 100;
    int intensity = 100;
    bool enabled = true;
};

// Plane 0 of a `format` frame, `lines` lines `stride` bytes apart, as the
// filter must leave it: each line's luma as the rules make a YUY2 line of
// the same luma, every other byte as it was.
inline void ApplyRules(std::uint8_t* plane, std::size_t stride, std::uint32_t lines,
                       std::uint32_t width, video_format format, const Look& look, bool lift) {
    if (!look.enabled)
        return;
    const ExpectedPicture rules{.scale = look.scale,
                                .width = static_cast<int>(width),
                                .intensity = look.intensity,
                                .lift = lift};
    const LumaLayout at = LayoutOf(format);
    std::vector<std::uint8_t> yuy2(2 * std::size_t{width});
    for (std::uint32_t y = 0; y < lines; ++y) {
        std::uint8_t* line = plane + stride * y;
        for (std::uint32_t x = 0; x < width; ++x) {
            yuy2[2 * x] = line[at.offset + x * at.step];
            yuy2[2 * x + 1] = 0x80;
        }
        const auto done = rules.Line(yuy2.data());
        for (std::uint32_t x = 0; x < width; ++x)
            line[at.offset + x * at.step] = done[2 * x];
    }
}

} // namespace lumisect::testing::obs
