/*
 * Holds one frame before and after the effect as a single RGB picture of double width and writes
 * it out as a PNG. Capture converts both frames into the two halves, and Write or WritePending
 * encodes them later, first turning each half when the orientation is not upright. The stored
 * pixels keep their captured layout, so a write changes nothing in the object.
 */
#include "lumisect/preview.h"

#include "lumisect/pending_file.h"

#include <algorithm>

namespace lumisect::host {

namespace {

// Each half turned on its own, the two side by side again.
std::vector<std::uint8_t> Oriented(const std::vector<std::uint8_t>& rgb, std::int32_t w,
                                   std::int32_t h, const Orientation& o, std::int32_t& outW,
                                   std::int32_t& outH) {
    outW = o.Turned() ? h : w;
    outH = o.Turned() ? w : h;
    const int minX = std::min(o.xx * (w - 1), 0) + std::min(o.yx * (h - 1), 0);
    const int minY = std::min(o.xy * (w - 1), 0) + std::min(o.yy * (h - 1), 0);
    std::vector<std::uint8_t> out(rgb.size());
    const std::size_t inStride = 6u * static_cast<std::size_t>(w);
    const std::size_t outStride = 6u * static_cast<std::size_t>(outW);
    for (int half = 0; half < 2; ++half)
        for (std::int32_t y = 0; y < h; ++y)
            for (std::int32_t x = 0; x < w; ++x) {
                const int X = o.xx * x + o.yx * y - minX, Y = o.xy * x + o.yy * y - minY;
                const std::uint8_t* from = &rgb[y * inStride + 3u * (half * w + x)];
                std::uint8_t* to = &out[Y * outStride + 3u * (half * outW + X)];
                to[0] = from[0];
                to[1] = from[1];
                to[2] = from[2];
            }
    return out;
}

} // namespace

Preview::Preview(std::string path, std::int32_t width, std::int32_t height, Orientation orientation)
    : m_path(std::move(path)), m_width(width), m_height(height), m_orientation(orientation),
      m_rgb(static_cast<std::size_t>(width) * 2u * 3u * static_cast<std::size_t>(height)) {}

void Preview::Capture(const std::uint8_t* before, const std::uint8_t* after) {
    const std::uint8_t* halves[2] = {before, after};
    // The second half starts 3 x width bytes into the first line and has the same stride of 6 x
    // width, so the halves alternate within each line.
    for (int i = 0; i < 2; ++i)
        ConvertYuy2ToRgb(halves[i], m_width, m_height,
                         m_rgb.data() + static_cast<std::size_t>(i) * 3u * m_width, 6 * m_width);
    m_captured = true;
}

void Preview::Write() const {
    WritePending()->Commit();
}

std::unique_ptr<PendingFile> Preview::WritePending() const {
    auto file = std::make_unique<PendingFile>(m_path);
    if (m_orientation.Upright()) {
        WriteRgbPng(file->Fd(), m_path, m_rgb.data(), 2 * m_width, m_height);
        return file;
    }
    std::int32_t w = 0, h = 0;
    const std::vector<std::uint8_t> shown = Oriented(m_rgb, m_width, m_height, m_orientation, w, h);
    WriteRgbPng(file->Fd(), m_path, shown.data(), 2 * w, h);
    return file;
}

} // namespace lumisect::host
