#include "lumisect/preview.h"

#include "lumisect/errors.h"
#include "lumisect/video_io.h"

#include <cstring>
#include <png.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace lumisect::host {

Preview::Preview(std::string path, std::int32_t width, std::int32_t height)
    : m_path(std::move(path)), m_width(width), m_height(height),
      m_rgb(static_cast<std::size_t>(width) * 2u * 3u * static_cast<std::size_t>(height)) {}

void Preview::Capture(const std::uint8_t* before, const std::uint8_t* after) {
    SwsContext* sws = sws_getContext(m_width, m_height, AV_PIX_FMT_YUYV422, m_width, m_height,
                                     AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws)
        throw ToolError("cannot convert YUY2 to RGB for the preview");
    const int srcStride[4] = {2 * m_width, 0, 0, 0};
    const int dstStride[4] = {6 * m_width, 0, 0, 0};
    const std::uint8_t* halves[2] = {before, after};
    for (int i = 0; i < 2; ++i) {
        const std::uint8_t* src[4] = {halves[i], nullptr, nullptr, nullptr};
        std::uint8_t* dst[4] = {m_rgb.data() + static_cast<std::size_t>(i) * 3u * m_width, nullptr,
                                nullptr, nullptr};
        sws_scale(sws, src, srcStride, 0, m_height, dst, dstStride);
    }
    sws_freeContext(sws);
    m_captured = true;
}

void Preview::Write() const {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(2 * m_width);
    image.height = static_cast<png_uint_32>(m_height);
    image.format = PNG_FORMAT_RGB;
    PendingFile file(m_path);
    if (!png_image_write_to_file(&image, file.TempPath().c_str(), 0, m_rgb.data(),
                                 static_cast<png_int_32>(6 * m_width), nullptr)) {
        const std::string why = image.message;
        png_image_free(&image);
        throw ToolError("cannot write " + m_path + ": " + why);
    }
    file.Commit();
}

} // namespace lumisect::host
