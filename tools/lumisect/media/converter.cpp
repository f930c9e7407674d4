/*
 * Changes a picture's format or size with a scaler set up once from a sample frame, and enlarges
 * planar pictures by repeating their edges. Both paths allocate the result through MakePicture and
 * copy the source's properties before touching pixels, so the caller owns a new frame and the
 * source stays unchanged.
 */
#include "lumisect/media/converter.h"

#include "lumisect/media/pixel_formats.h"

#include <algorithm>
#include <cstring>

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
    // RGB input counts as full range whatever its tag, and its Y'CbCr output as limited; a
    // full-range Y'CbCr source sets both flags.
    const int srcFull = tags.range == AVCOL_RANGE_JPEG || IsRgbLike(srcFormat);
    const int dstFull = tags.range == AVCOL_RANGE_JPEG && !IsRgbLike(srcFormat);
    sws_setColorspaceDetails(m_sws.get(), coefficients, srcFull, coefficients, dstFull, 0, 1 << 16,
                             1 << 16);
}

FramePtr Converter::Convert(const AVFrame& src) {
    FramePtr dst = MakePicture(m_format, m_w, m_h);
    // Must come before the tags below, which would otherwise be overwritten by the RGB source's.
    av_frame_copy_props(dst.get(), &src);
    if (m_fromRgb) {
        dst->colorspace = AVCOL_SPC_SMPTE170M;
        dst->color_range = AVCOL_RANGE_MPEG;
    }
    sws_scale(m_sws.get(), src.data, src.linesize, 0, src.height, dst->data, dst->linesize);
    return dst;
}

FramePtr PadWithEdge(const AVFrame& src, int width, int height) {
    FramePtr dst = MakePicture(src.format, width, height);
    av_frame_copy_props(dst.get(), &src);
    const AVPixFmtDescriptor* d = Descriptor(src.format);
    for (int p = 0; p < 4 && src.data[p]; ++p) {
        const bool chroma = p == 1 || p == 2;
        const int sx = chroma ? d->log2_chroma_w : 0, sy = chroma ? d->log2_chroma_h : 0;
        // Rounding up keeps the odd chroma sample: in 4:2:0, widths 5 and 8 give chroma widths 3
        // and 4, so one column is added.
        const int fromW = AV_CEIL_RSHIFT(src.width, sx), fromH = AV_CEIL_RSHIFT(src.height, sy);
        const int toW = AV_CEIL_RSHIFT(width, sx), toH = AV_CEIL_RSHIFT(height, sy);
        for (int y = 0; y < toH; ++y) {
            // Rows past the source's last reuse that row, so the corner takes its last sample.
            const std::uint8_t* in = src.data[p] + std::min(y, fromH - 1) * src.linesize[p];
            std::uint8_t* out = dst->data[p] + y * dst->linesize[p];
            std::memcpy(out, in, fromW);
            // Needs a target no smaller than the source and one byte per sample, as widths serve
            // as byte counts.
            std::memset(out + fromW, in[fromW - 1], toW - fromW);
        }
    }
    return dst;
}

} // namespace lumisect::host
