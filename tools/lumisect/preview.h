// A PNG of one frame before and after the effect, side by side.
#pragma once

#include "lumisect/pending_file.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumisect::host {

class Preview {
public:
    Preview(std::string path, std::int32_t width, std::int32_t height);
    // Converts both frames (packed YUY2) into the picture's two halves.
    void Capture(const std::uint8_t* before, const std::uint8_t* after);
    bool Captured() const { return m_captured; }
    // Writes the file (through a temporary name). Throws ToolError.
    void Write() const;
    // Writes the picture under its temporary name; the caller commits it.
    std::unique_ptr<PendingFile> WritePending() const;

    // The picture: 2 x width by height, RGB, 3 bytes a pixel.
    const std::vector<std::uint8_t>& Rgb() const { return m_rgb; }

private:
    std::string m_path;
    std::int32_t m_width;
    std::int32_t m_height;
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
