#include "lumisect/media/converter.h"

#include "lumisect/media/pixel_formats.h"

namespace lumisect::host {

Converter::Converter(int srcW, int srcH, int srcFormat, int dstW, int dstH, int dstFormat,
                     const AVFrame& sample)
    : m_w(dstW), m_h(dstH), m_format(dstFormat),
      m_fromRgb(IsRgbLike(srcFormat) && !IsRgbLike(dstFormat)) {
    m_sws.reset(sws_getContext(srcW, srcH, static_cast<AVPixelFormat>(srcFormat), dstW, dstH,
                               static_cast<AVPixelFormat>(dstFormat),
                               SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                               nullptr, nullptr));
    if (!m_sws)
        throw ToolError("cannot convert " + PixelFormatName(srcFormat) + " to " +
                        PixelFormatName(dstFormat));
    const PictureTags tags = TagsOf(sample);
    const int matrix = tags.matrix == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : tags.matrix;
    const int* coefficients = sws_getCoefficients(matrix);
    const int srcFull = tags.range == AVCOL_RANGE_JPEG || IsRgbLike(srcFormat);
    const int dstFull = tags.range == AVCOL_RANGE_JPEG && !IsRgbLike(srcFormat);
    sws_setColorspaceDetails(m_sws.get(), coefficients, srcFull, coefficients, dstFull, 0, 1 << 16,
                             1 << 16);
}

FramePtr Converter::Convert(const AVFrame& src) {
    FramePtr dst = MakePicture(m_format, m_w, m_h);
    av_frame_copy_props(dst.get(), &src);
    if (m_fromRgb) {
        dst->colorspace = AVCOL_SPC_SMPTE170M;
        dst->color_range = AVCOL_RANGE_MPEG;
    }
    sws_scale(m_sws.get(), src.data, src.linesize, 0, src.height, dst->data, dst->linesize);
    return dst;
}

} // namespace lumisect::host
