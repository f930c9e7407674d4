#include "lumisect/preview.h"

#include "lumisect/pending_file.h"

namespace lumisect::host {

Preview::Preview(std::string path, std::int32_t width, std::int32_t height)
    : m_path(std::move(path)), m_width(width), m_height(height),
      m_rgb(static_cast<std::size_t>(width) * 2u * 3u * static_cast<std::size_t>(height)) {}

void Preview::Capture(const std::uint8_t* before, const std::uint8_t* after) {
    const std::uint8_t* halves[2] = {before, after};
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
    WriteRgbPng(file->Fd(), m_path, m_rgb.data(), 2 * m_width, m_height);
    return file;
}

} // namespace lumisect::host
