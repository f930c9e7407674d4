/*
 * Converts packed YUY2 pixels to RGB24, and stores RGB24 rows as a PNG through an open descriptor.
 * The two steps share no state, but rows handed from one to the other must have no gaps: the PNG
 * step assumes 3 * width bytes per row, while the conversion takes a stride. Both report failure
 * by throwing ToolError.
 */
#include "host/errors.h"
#include "lumisect/media/av_support.h"
#include "lumisect/preview.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <png.h>
#include <unistd.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace lumisect::host {

void ConvertYuy2ToRgb(const std::uint8_t* yuy2, std::int32_t width, std::int32_t height,
                      std::uint8_t* rgb, std::int32_t rgbStride) {
    const SwsPtr sws(sws_getContext(width, height, AV_PIX_FMT_YUYV422, width, height,
                                    AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws)
        throw ToolError("cannot convert YUY2 to RGB for the preview");
    const FramePtr in = MakePicture(AV_PIX_FMT_YUYV422, width, height);
    const FramePtr out = MakePicture(AV_PIX_FMT_RGB24, width, height);
    CopyIntoPicture(yuy2, *in);
    sws_scale(sws.get(), in->data, in->linesize, 0, height, out->data, out->linesize);
    // Only 3 * width bytes of a row are written: at width 5 and stride 16, 15 bytes change and the
    // last stays as it was.
    av_image_copy_plane(rgb, rgbStride, out->data[0], out->linesize[0], 3 * width, height);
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
    const bool written =
        png_image_write_to_stdio(&image, file, 0, rgb, static_cast<png_int_32>(3 * width), nullptr);
    const std::string why = written ? "" : image.message;
    png_image_free(&image);
    // fclose flushes what is still buffered, so a write error may first show here. It comes before
    // both throws, so the stream and its descriptor are released on failure too.
    const bool closed = std::fclose(file) == 0;
    if (!written)
        throw ToolError("cannot write " + shownName + ": " + why);
    if (!closed)
        throw ToolError("cannot write " + shownName + ": " + std::strerror(errno));
}

} // namespace lumisect::host
