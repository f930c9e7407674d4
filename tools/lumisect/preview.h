// A PNG of one frame before and after the effect, side by side.
#pragma once

#include "lumisect/pending_file.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumisect::host {

// How a picture is shown: its pixel (x, y) goes to (xx x + yx y, xy x + yy y),
// moved into view; quarter turns and mirrors only, each factor -1, 0 or 1.
struct Orientation {
    int xx = 1, xy = 0, yx = 0, yy = 1;
    bool Upright() const { return xx == 1 && xy == 0 && yx == 0 && yy == 1; }
    bool Turned() const { return xy != 0; } // width and height change places
};

class Preview {
public:
    Preview(std::string path, std::int32_t width, std::int32_t height,
            Orientation orientation = {});
    // Converts both frames (packed YUY2) into the picture's two halves.
    void Capture(const std::uint8_t* before, const std::uint8_t* after);
    bool Captured() const { return m_captured; }
    // Writes the file (through a temporary name). Throws ToolError.
    void Write() const;
    // Writes the picture under its temporary name; the caller commits it.
    std::unique_ptr<PendingFile> WritePending() const;

    // The picture as captured, before its orientation: 2 x width by height,
    // RGB, 3 bytes a pixel.
    const std::vector<std::uint8_t>& Rgb() const { return m_rgb; }

private:
    std::string m_path;
    std::int32_t m_width;
    std::int32_t m_height;
    Orientation m_orientation;
    std::vector<std::uint8_t> m_rgb;
    bool m_captured = false;
};

// Converts a width x height YUY2 picture into RGB, 3 bytes a pixel, lines
// `rgbStride` bytes apart. Throws ToolError.
void ConvertYuy2ToRgb(const std::uint8_t* yuy2, std::int32_t width, std::int32_t height,
                      std::uint8_t* rgb, std::int32_t rgbStride);
// Writes a width x height RGB picture, lines 3 x width bytes apart, as a PNG
// into the open file `fd` (left open for the caller). Throws ToolError naming
// `shownName`.
void WriteRgbPng(int fd, const std::string& shownName, const std::uint8_t* rgb, std::int32_t width,
                 std::int32_t height);

} // namespace lumisect::host
