// The effect's stage: frames in the working format, their luma through the
// effect, the preview.
#include "lumisect/media/remuxer.h"

namespace lumisect::host {

void Remuxer::EffectLoop() {
    bool pictureTaken = !m_effect.WantsPicture();
    std::int64_t done = 0;
    while (FramePtr f = m_decoded.Pop()) {
        if (g_interrupted.load())
            break;
        if (f->width == m_width && f->height == m_height && f->format == m_decodedFormat) {
            if (m_toWork)
                f = m_toWork->Convert(*f);
        } else {
            // The stream changes its picture: the output keeps the first one's.
            const std::tuple shape{f->width, f->height, f->format};
            if (!m_reshape || m_reshapeFrom != shape) {
                Notice("the picture changes to " + Size(f->width, f->height) + " " +
                       PixelFormatName(f->format) + " in the stream; scaling it to " +
                       Size(m_width, m_height) + " " + PixelFormatName(m_workFormat));
                m_reshape.emplace(f->width, f->height, f->format, m_width, m_height, m_workFormat,
                                  *f);
                m_reshapeFrom = shape;
            }
            f = m_reshape->Convert(*f);
        }
        FramePtr before = pictureTaken ? nullptr : FramePtr(av_frame_clone(f.get()));
        FramePtr out = ApplyEffect(std::move(f));
        if (before) {
            TakePicture(*before, *out);
            pictureTaken = true;
        }
        if (m_toEncoder) {
            out = m_toEncoder->Convert(*out);
        } else if (m_relabel) {
            out->format = m_encodeFormat;
            out->color_range = AVCOL_RANGE_JPEG;
        }
        if (m_encodeWidth != m_width || m_encodeHeight != m_height)
            out = PadWithEdge(*out, m_encodeWidth, m_encodeHeight);
        if (!m_processed.Push(std::move(out)))
            return;
        m_effect.Progress(++done, m_total);
    }
    m_processed.Finish();
}

// The luma goes through the effect into a plane of its own; the chroma
// (and alpha) planes stay the decoded frame's, shared, not copied.
FramePtr Remuxer::ApplyEffect(FramePtr f) {
    const AVComponentDescriptor& y = Descriptor(f->format)->comp[0];
    const AVRational tb = m_in->streams[m_video]->time_base;
    const REFERENCE_TIME start = av_rescale_q(f->pts, tb, kHundredNs);
    // A plane that shares a buffer with the others is replaced all the
    // same: the frame keeps that buffer for them.
    int slot = -1;
    for (int i = 0; i < AV_NUM_DATA_POINTERS && y.step == 1; ++i)
        if (!f->buf[i]) {
            slot = i;
            break;
        }
    if (slot < 0) {
        // Packed luma, or no room for another buffer: a private copy, in place.
        if (av_frame_make_writable(f.get()) < 0)
            throw ToolError("out of memory: frame");
        std::uint8_t* base = f->data[y.plane] + y.offset;
        m_effect.Process({base, f->linesize[y.plane], base, f->linesize[y.plane], y.step}, start);
        return f;
    }
    // Laid out as FFmpeg lays out its own pictures (aligned lines, the
    // height rounded up to 32 lines, padding after): encoders and the
    // converter read past the end of a line.
    const int stride = FFALIGN(m_width, 64);
    AVBufferRef* plane =
        av_buffer_pool_get(LumaPool(static_cast<std::size_t>(stride) * FFALIGN(m_height, 32)));
    if (!plane)
        throw ToolError("out of memory: frame");
    FramePtr out(Checked(av_frame_clone(f.get()), "frame"));
    m_effect.Process({f->data[y.plane] + y.offset, f->linesize[y.plane], plane->data, stride, 1},
                     start);
    out->buf[slot] = plane;
    out->data[y.plane] = plane->data;
    out->linesize[y.plane] = stride;
    return out;
}

AVBufferPool* Remuxer::LumaPool(std::size_t size) {
    if (!m_pool || m_poolSize != size) {
        av_buffer_pool_uninit(&m_pool);
        m_pool = av_buffer_pool_init(size + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
        m_poolSize = size;
    }
    return m_pool;
}

void Remuxer::TakePicture(const AVFrame& before, const AVFrame& after) {
    const int w = PreviewWidth(m_width);
    const int srcW = m_width >= 2 ? w : m_width;
    // Packed as the effect's pictures are, copied out of FFmpeg's own.
    std::vector<std::uint8_t> yuy2[2];
    const AVFrame* frames[2] = {&before, &after};
    for (int i = 0; i < 2; ++i) {
        SwsPtr sws(sws_getContext(srcW, m_height, static_cast<AVPixelFormat>(frames[i]->format), w,
                                  m_height, AV_PIX_FMT_YUYV422, SWS_BICUBIC, nullptr, nullptr,
                                  nullptr));
        if (!sws)
            throw ToolError("cannot convert " + PixelFormatName(frames[i]->format) +
                            " for the preview");
        const FramePtr picture = MakePicture(AV_PIX_FMT_YUYV422, w, m_height);
        sws_scale(sws.get(), frames[i]->data, frames[i]->linesize, 0, m_height, picture->data,
                  picture->linesize);
        yuy2[i].resize(static_cast<std::size_t>(w) * 2 * m_height);
        CopyOutOfPicture(*picture, yuy2[i].data());
    }
    m_effect.Picture(yuy2[0].data(), yuy2[1].data());
}

} // namespace lumisect::host
