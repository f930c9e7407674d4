// The encoding stage: processed frames to packets.
#include "lumisect/media/remuxer.h"

namespace lumisect::host {

void Remuxer::EncodeLoop() {
    FramePtr f;
    while ((f = m_processed.Pop())) {
        std::int64_t pts =
            av_rescale_q(f->pts, m_in->streams[m_video]->time_base, m_enc->time_base);
        // Encoders refuse a time that does not move forward.
        if (m_havePts && pts <= m_lastPts)
            pts = m_lastPts + 1;
        m_havePts = true;
        m_lastPts = pts;
        f->pts = pts;
        f->pict_type = AV_PICTURE_TYPE_NONE;
        // Pictures whose decoder leaves them unmarked take the stream's
        // field order, which field-coding encoders follow per picture.
        if (const AVFieldOrder order = m_enc->field_order;
            !f->interlaced_frame && order != AV_FIELD_UNKNOWN && order != AV_FIELD_PROGRESSIVE) {
            f->interlaced_frame = 1;
            f->top_field_first = order == AV_FIELD_TT || order == AV_FIELD_TB;
        }
        Encode(f.get());
        ++m_encoded;
    }
    if (!Failed() && !g_interrupted.load())
        Encode(nullptr);
}

void Remuxer::Encode(AVFrame* frame) {
    int err = avcodec_send_frame(m_enc.get(), frame);
    if (err < 0)
        throw ToolError("cannot encode: " + AvErrorText(err));
    PacketPtr packet(Checked(av_packet_alloc(), "packet"));
    for (;;) {
        err = avcodec_receive_packet(m_enc.get(), packet.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return;
        if (err < 0)
            throw ToolError("cannot encode: " + AvErrorText(err));
        av_packet_rescale_ts(packet.get(), m_enc->time_base, m_videoOut->time_base);
        packet->stream_index = m_videoOut->index;
        Mux(*packet);
    }
}

} // namespace lumisect::host
