// Demuxing and decoding: the video stream to process, its decoder, and the
// packets of the other streams on their way to the output.
#include "lumisect/media/remuxer.h"

namespace lumisect::host {

void Remuxer::ChooseVideo() {
    const std::string& name = m_job.input;
    if (m_job.videoStream >= 0) {
        int seen = 0;
        for (unsigned i = 0; i < m_in->nb_streams; ++i) {
            const AVStream* st = m_in->streams[i];
            if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && seen++ == m_job.videoStream) {
                m_video = static_cast<int>(i);
                break;
            }
        }
        if (m_video < 0)
            throw ToolError(name + " has " + std::to_string(seen) +
                                (seen == 1 ? " video stream" : " video streams") +
                                "; there is no video stream " + std::to_string(m_job.videoStream),
                            kExitUsage);
    } else {
        m_video = av_find_best_stream(m_in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        // A cover picture is no video to process.
        if (m_video >= 0 && (m_in->streams[m_video]->disposition & AV_DISPOSITION_ATTACHED_PIC))
            m_video = -1;
        for (unsigned i = 0; m_video < 0 && i < m_in->nb_streams; ++i) {
            const AVStream* st = m_in->streams[i];
            if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
                m_video = static_cast<int>(i);
        }
        if (m_video < 0)
            throw ToolError(name + " has no video stream");
    }
}

void Remuxer::OpenDecoder() {
    const AVStream* st = m_in->streams[m_video];
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (!decoder)
        throw ToolError("unsupported video stream in " + m_job.input + ": no decoder for " +
                        avcodec_get_name(st->codecpar->codec_id));
    m_dec.reset(Checked(avcodec_alloc_context3(decoder), "decoder"));
    int err = avcodec_parameters_to_context(m_dec.get(), st->codecpar);
    if (err < 0)
        throw ToolError("unsupported video stream in " + m_job.input + ": " + AvErrorText(err));
    m_dec->thread_count = m_threads;
    m_dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    m_dec->pkt_timebase = st->time_base;
    if (m_job.maxPixels > 0)
        m_dec->max_pixels = m_job.maxPixels;
    err = avcodec_open2(m_dec.get(), decoder, nullptr);
    if (err < 0)
        throw ToolError("unsupported video stream in " + m_job.input + ": " + AvErrorText(err));
    if (st->codecpar->width <= 0 || st->codecpar->height <= 0)
        throw ToolError("unsupported video stream in " + m_job.input + ": no picture size");
}

// The next packet of the input; false at its end. A file that ends early
// or is damaged is an error, not a shorter output.
bool Remuxer::ReadPacket() {
    const int err = av_read_frame(m_in.get(), m_packet.get());
    if (g_interrupted.load())
        throw ToolError("interrupted", kExitInterrupted);
    if (err < 0 && err != AVERROR_EOF)
        throw ToolError("cannot read " + m_job.input + ": " + AvErrorText(err));
    // Concealing, the reader goes on past damage as the decoder does.
    if (const std::string why = m_demuxerErrors->First(); !why.empty() && !m_job.conceal)
        throw ToolError("cannot read " + m_job.input + ": it is truncated or damaged (" + why +
                        ")");
    if (err == AVERROR_EOF && m_in->pb && m_in->pb->error < 0)
        throw ToolError("cannot read " + m_job.input + ": " + AvErrorText(m_in->pb->error));
    return err != AVERROR_EOF;
}

// The next decoded frame at or after the start; null at the end. Other
// streams' packets go to the output meanwhile (or wait for its header).
FramePtr Remuxer::NextFrame() {
    FramePtr frame(Checked(av_frame_alloc(), "frame"));
    int errorsInARow = 0;
    for (;;) {
        const int got = avcodec_receive_frame(m_dec.get(), frame.get());
        if (got == 0) {
            errorsInARow = 0;
            if (!m_decodedAny) {
                m_decodedAny = true;
                m_firstKey = frame->key_frame != 0;
                m_firstDecoded = frame->best_effort_timestamp;
            }
            // Pictures before the start may lack what they refer to (a seek
            // lands mid-group); they are dropped, damaged or not.
            if (!Stamp(*frame)) {
                av_frame_unref(frame.get());
                continue;
            }
            if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags) {
                if (!m_job.conceal)
                    throw ToolError("cannot decode " + m_job.input + ": the picture at " +
                                    TimeText(frame->best_effort_timestamp) +
                                    " is damaged (--conceal goes on past damaged pictures)");
                ++m_concealed; // the decoder filled in what it lost
            }
            m_videoEnd = av_rescale_q(m_nextPts, m_in->streams[m_video]->time_base, kHundredNs);
            return frame;
        }
        if (got == AVERROR_EOF)
            return nullptr;
        // A picture the decoder could not make at all is left out; a
        // decoder that makes none any more ends the run all the same.
        if (got != AVERROR(EAGAIN) &&
            (!Concealable(got) || ++errorsInARow > kMaxDecodeErrorsInARow))
            throw ToolError("cannot decode " + m_job.input + ": " + AvErrorText(got));
        if (got != AVERROR(EAGAIN)) {
            ++m_concealed;
            continue;
        }
        if (m_draining)
            throw ToolError("the decoder of " + m_job.input + " stalled");
        Feed();
    }
}

void Remuxer::Feed() {
    while (!m_draining) {
        if (!ReadPacket()) {
            m_draining = true;
            avcodec_send_packet(m_dec.get(), nullptr);
            return;
        }
        if (m_packet->stream_index == m_video) {
            const int sent = avcodec_send_packet(m_dec.get(), m_packet.get());
            av_packet_unref(m_packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN) && !Concealable(sent))
                throw ToolError("cannot decode " + m_job.input + ": " + AvErrorText(sent));
            if (sent < 0 && sent != AVERROR(EAGAIN))
                ++m_concealed; // the packet's picture is left out
            return;
        }
        OtherPacket();
    }
}

void Remuxer::OtherPacket() {
    const int index = m_packet->stream_index;
    if (index < 0 || static_cast<unsigned>(index) >= m_in->nb_streams || !Kept(index) ||
        BeforeStart(*m_packet)) {
        av_packet_unref(m_packet.get());
        return;
    }
    if (!m_out || m_job.frames >= 0) {
        // Before the header, or with a frame limit until the video reaches
        // the packet: held, a few packets at most in any sane file.
        if (m_held.size() > 4096)
            throw ToolError("cannot read " + m_job.input + ": no video frame in 4096 packets");
        m_held.emplace_back(Checked(av_packet_clone(m_packet.get()), "packet"));
        av_packet_unref(m_packet.get());
        WriteHeld(false);
        return;
    }
    WritePacket(*m_packet);
    av_packet_unref(m_packet.get());
}

// Held packets go out once the header is written and, in a run limited to
// some frames, once the video has reached them. At the end of a run cut
// short by the limit the rest are dropped: every stream ends with the
// last frame (a packet that begins before its end is kept whole).
void Remuxer::WriteHeld(bool end) {
    if (!m_out)
        return;
    const bool limited = m_job.frames >= 0;
    const bool cut = limited && m_delivered >= m_job.frames;
    while (!m_held.empty()) {
        AVPacket& p = *m_held.front();
        if (limited && !Reached(p)) {
            if (!end)
                return;
            if (cut) {
                m_held.pop_front();
                continue;
            }
        }
        WritePacket(p);
        m_held.pop_front();
    }
}

bool Remuxer::Reached(const AVPacket& p) const {
    const AVStream* st = m_in->streams[p.stream_index];
    const std::int64_t ts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
    return ts == AV_NOPTS_VALUE || (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ||
           av_rescale_q(ts, st->time_base, kHundredNs) < m_videoEnd;
}

// With --conceal, a decoding error of the data (not of memory) loses a picture
// rather than the run.
bool Remuxer::Concealable(int err) const {
    return m_job.conceal && err != AVERROR(ENOMEM) && err != AVERROR_EXIT;
}

std::string Remuxer::TimeText(std::int64_t pts) const {
    return PtsText(pts, m_in->streams[m_video]->time_base);
}

bool Remuxer::BeforeStart(const AVPacket& p) const {
    if (m_start <= 0 || p.pts == AV_NOPTS_VALUE)
        return false;
    const AVStream* st = m_in->streams[p.stream_index];
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC)
        return false;
    return av_rescale_q(p.pts + p.duration, st->time_base, kHundredNs) <= m_start;
}

// Whether stream `index` goes to the output; before the header, by its
// kind alone.
bool Remuxer::Kept(int index) const {
    if (m_out && !m_streams.empty())
        return m_streams[index].kind == OutputStream::Kind::Copy ||
               m_streams[index].kind == OutputStream::Kind::Subtitle ||
               m_streams[index].kind == OutputStream::Kind::Audio;
    return Wanted(index);
}

// Whether the user wants stream `index` (-an, -sn, -dn).
bool Remuxer::Wanted(int index) const {
    const AVMediaType type = m_in->streams[index]->codecpar->codec_type;
    return !((type == AVMEDIA_TYPE_AUDIO && m_job.noAudio) ||
             (type == AVMEDIA_TYPE_SUBTITLE && m_job.noSubtitles) ||
             (type == AVMEDIA_TYPE_DATA && m_job.noData));
}

// False for a frame that starts before the start time.
bool Remuxer::Stamp(AVFrame& f) {
    const AVRational tb = m_in->streams[m_video]->time_base;
    std::int64_t pts = f.best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE)
        pts = m_nextPts;
    f.pts = pts;
    std::int64_t duration = f.pkt_duration;
    if (duration <= 0)
        duration = m_frameTicks;
    m_nextPts = pts + std::max<std::int64_t>(duration, 1);
    return m_start <= 0 || av_rescale_q(pts, tb, kHundredNs) >= m_start;
}

void Remuxer::GuessRate() {
    const AVStream* st = m_in->streams[m_video];
    AVRational rate = av_guess_frame_rate(m_in.get(), const_cast<AVStream*>(st), nullptr);
    if (rate.num <= 0 || rate.den <= 0)
        rate = AVRational{25, 1};
    m_rate = rate;
    m_frameTicks = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), st->time_base));
}

FramePtr Remuxer::FirstFrame() {
    GuessRate();
    const AVStream* st = m_in->streams[m_video];
    FramePtr first = NextFrame();
    // Some inputs (transport streams) seek to a point past the key frame
    // before the start, and decoding begins at the next one, up to a group
    // of pictures late: seek back further until decoding starts at a key
    // frame at or before the start, or before the beginning.
    for (std::int64_t back = 10000000; m_start > 0 && LandedLate(); back *= 2) {
        // Times are of decoding order in some containers: a target just at
        // the first picture's time can land past it.
        const std::int64_t target = std::max(m_origin - 10000000, m_start - back);
        if (av_seek_frame(m_in.get(), -1, av_rescale_q(target, kHundredNs, AV_TIME_BASE_Q),
                          AVSEEK_FLAG_BACKWARD) < 0)
            break;
        avcodec_flush_buffers(m_dec.get());
        m_held.clear();
        m_draining = false;
        m_decodedAny = false;
        first = NextFrame();
        if (target == m_origin - 10000000)
            break;
    }
    // The other streams are cut where the video begins, not at the time
    // asked for, which may fall between two frames.
    if (m_start > 0 && first && first->pts != AV_NOPTS_VALUE) {
        m_start = std::max(m_start, av_rescale_q(first->pts, st->time_base, kHundredNs));
        std::erase_if(m_held, [this](const PacketPtr& p) { return BeforeStart(*p); });
    }
    return first;
}

// Whether decoding after the seek began later than the start, or not at a
// key frame (pictures before the start may then be damaged or missing).
bool Remuxer::LandedLate() const {
    if (!m_decodedAny)
        return true;
    if (m_firstDecoded == AV_NOPTS_VALUE)
        return false;
    const std::int64_t first =
        av_rescale_q(m_firstDecoded, m_in->streams[m_video]->time_base, kHundredNs);
    return first > m_start || !m_firstKey;
}

} // namespace lumisect::host
