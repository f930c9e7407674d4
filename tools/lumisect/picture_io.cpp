/*
 * Turns one packed YUY2 picture into RGB through libswscale, and writes RGB pixels as a PNG
 * through libpng to a descriptor that stays the caller's. Both report failure by throwing
 * ToolError.
 */
#include "host/errors.h"
#include "lumisect/preview.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <png.h>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace lumisect::host {

void ConvertYuy2ToRgb(const std::uint8_t* yuy2, std::int32_t width, std::int32_t height,
                      std::uint8_t* rgb, std::int32_t rgbStride) {
    // Width and height are the same on both sides, so the picture is not resized; only the pixel
    // format changes.
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_YUYV422, width, height,
                                     AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws)
        throw ToolError("cannot convert YUY2 to RGB for the preview");
    // YUY2 is a single plane of two bytes a pixel, so a row of 640 pixels takes 1280 bytes; the
    // other three plane slots stay empty.
    const int srcStride[4] = {2 * width, 0, 0, 0};
    const int dstStride[4] = {rgbStride, 0, 0, 0};
    const std::uint8_t* src[4] = {yuy2, nullptr, nullptr, nullptr};
    std::uint8_t* dst[4] = {rgb, nullptr, nullptr, nullptr};
    sws_scale(sws, src, srcStride, 0, height, dst, dstStride);
    sws_freeContext(sws);
}

void WriteRgbPng(int fd, const std::string& shownName, const std::uint8_t* rgb, std::int32_t width,
                 std::int32_t height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    // A stream of its own on a copy of the descriptor: closing it leaves `fd` open.
    const int copy = ::dup(fd);
    std::FILE* file = copy < 0 ? nullptr : ::fdopen(copy, "wb");
    if (!file) {
        if (copy >= 0)
            ::close(copy);
        throw ToolError("cannot write " + shownName + ": " + std::strerror(errno));
    }
    // Rows are read as tightly packed, three bytes a pixel: 640 pixels make a stride of 1920.
    const bool written =
        png_image_write_to_stdio(&image, file, 0, rgb, static_cast<png_int_32>(3 * width), nullptr);
    const std::string why = written ? "" : image.message;
    png_image_free(&image);
    // Closing flushes what stdio still buffers, so a full disk may show only here. It comes before
    // either throw, so that a failed write does not leak the stream.
    const bool closed = std::fclose(file) == 0;
    if (!written)
        throw ToolError("cannot write " + shownName + ": " + why);
    if (!closed)
        throw ToolError("cannot write " + shownName + ": " + std::strerror(errno));
}

} // namespace lumisect::host
