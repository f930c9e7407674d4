/*
 * Judges FFmpeg pixel formats by their descriptors: whether one can stay as it is, and which 8-bit
 * format to convert to if not. Nothing is kept between calls. An unknown format has a null
 * descriptor, which the functions that look it up answer with false or a default.
 */
#include "lumisect/media/pixel_formats.h"

namespace lumisect::host {

const AVPixFmtDescriptor* Descriptor(int format) {
    return av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
}

bool CarriedExactly(int format) {
    const AVPixFmtDescriptor* d = Descriptor(format);
    if (!d ||
        (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                     AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_FLOAT)))
        return false;
    if (format == AV_PIX_FMT_XYZ12LE || format == AV_PIX_FMT_XYZ12BE)
        return false;
    for (int i = 0; i < d->nb_components; ++i)
        if (d->comp[i].depth != 8 || d->comp[i].shift != 0)
            return false;
    // Luma may be interleaved with chroma: YUYV422 (step 2, offset 0) and UYVY422 (step 2, offset
    // 1) both pass.
    const AVComponentDescriptor& y = d->comp[0];
    return y.step >= 1 && y.step <= 4 && y.offset < y.step;
}

AVPixelFormat NearestCarried(int format) {
    const AVPixFmtDescriptor* d = Descriptor(format);
    if (!d)
        return AV_PIX_FMT_YUV420P;
    const bool alpha = (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    // Grey is settled first: its chroma shifts are both 0, so GRAY10 would otherwise end as 4:4:4.
    if (d->nb_components <= 2 && !(d->flags & AV_PIX_FMT_FLAG_RGB))
        return alpha ? AV_PIX_FMT_YA8 : AV_PIX_FMT_GRAY8;
    if (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL))
        return alpha ? AV_PIX_FMT_YUVA444P : AV_PIX_FMT_YUV444P;
    if (d->log2_chroma_w == 1 && d->log2_chroma_h == 1)
        return alpha ? AV_PIX_FMT_YUVA420P : AV_PIX_FMT_YUV420P;
    if (d->log2_chroma_w == 1 && d->log2_chroma_h == 0)
        return alpha ? AV_PIX_FMT_YUVA422P : AV_PIX_FMT_YUV422P;
    if (d->log2_chroma_w == 0 && d->log2_chroma_h == 0)
        return alpha ? AV_PIX_FMT_YUVA444P : AV_PIX_FMT_YUV444P;
    // Other subsamplings, such as 4:1:1 (shifts 2 and 0), become 4:2:0 and lose any alpha.
    return AV_PIX_FMT_YUV420P;
}

// The J formats differ from their twins only in implying full range, so SetUpOutput can relabel
// frames and skip a conversion. NONE equals no real format, so that comparison fails for the rest.
int PlainTwin(int format) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        return AV_PIX_FMT_YUV411P;
    default:
        return AV_PIX_FMT_NONE;
    }
}

bool IsRgbLike(int format) {
    const AVPixFmtDescriptor* d = Descriptor(format);
    return d && (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
}

std::string Size(int w, int h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

} // namespace lumisect::host
