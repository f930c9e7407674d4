// Muxing: the container, its streams and header, the packets, the trailer.
#include "lumisect/media/remuxer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lumisect::host {

void Remuxer::ChooseContainer() {
    if (!m_job.container.empty()) {
        m_ofmt = av_guess_format(m_job.container.c_str(), nullptr, nullptr);
        if (!m_ofmt)
            throw ToolError("unknown container format '" + m_job.container + "'", kExitUsage);
    } else {
        m_ofmt = av_guess_format(nullptr, m_job.output.c_str(), nullptr);
        if (!m_ofmt)
            m_ofmt = av_guess_format("matroska", nullptr, nullptr);
    }
    if (m_job.codec.empty()) {
        const DefaultEncoder chosen = ChooseDefaultEncoder(*m_ofmt);
        m_codec = chosen.codec;
        m_forPlaying = chosen.forPlaying;
        m_codecName = m_codec->name;
        return;
    }
    m_codecName = m_job.codec;
    m_codec = FindVideoEncoder(m_job.codec);
    if (avformat_query_codec(m_ofmt, m_codec->id, FF_COMPLIANCE_NORMAL) == 0)
        throw ToolError(std::string("the ") + m_ofmt->name + " container cannot hold " +
                            m_job.codec + " video; choose another --codec or --format",
                        kExitUsage);
}

void Remuxer::SetUpOutput(const AVFrame& first) {
    const AVStream* ist = m_in->streams[m_video];
    m_width = first.width;
    m_height = first.height;
    m_encodeWidth = m_width;
    m_encodeHeight = m_height;
    m_decodedFormat = first.format;
    ChooseFormats(first);
    if (first.format != m_workFormat)
        m_toWork.emplace(m_width, m_height, first.format, m_width, m_height, m_workFormat, first);
    m_relabel = m_encodeFormat == PlainTwin(m_workFormat);
    if (m_encodeFormat != m_workFormat && !m_relabel)
        m_toEncoder.emplace(m_width, m_height, m_workFormat, m_width, m_height, m_encodeFormat,
                            first);

    AVFormatContext* raw = nullptr;
    int err = avformat_alloc_output_context2(&raw, m_ofmt, nullptr, m_job.output.c_str());
    if (err < 0 || !raw)
        throw ToolError("cannot set up " + m_job.output + ": " + AvErrorText(err));
    m_out.reset(raw);
    m_out->interrupt_callback = AVIOInterruptCB{StopRequested, nullptr};
    CopyTagsAndChapters();

    m_streams.resize(m_in->nb_streams);
    for (unsigned i = 0; i < m_in->nb_streams; ++i) {
        if (static_cast<int>(i) == m_video)
            OpenEncoder(first, *ist);
        else
            AddOtherStream(static_cast<int>(i));
    }

    m_pending.emplace(m_job.output);
    m_fd = m_pending->Fd();
    m_out->pb = OpenFdOutput(&m_fd);
    err = avformat_write_header(m_out.get(), nullptr);
    if (err < 0)
        throw ToolError("cannot write " + m_job.output + ": " + AvErrorText(err));

    REFERENCE_TIME duration = av_rescale_q(1, av_inv_q(m_rate), kHundredNs);
    m_effect.Prepare(m_width, m_height, duration);
    if (ist->nb_frames > 0)
        m_total = ist->nb_frames;
    else if (m_in->duration > 0)
        m_total = av_rescale_q(m_in->duration, AV_TIME_BASE_Q, av_inv_q(m_rate));
    if (m_total > 0 && m_job.start > 0)
        m_total = std::max<std::int64_t>(0, m_total - std::llround(m_job.start * av_q2d(m_rate)));
    if (m_job.frames >= 0 && (m_total < 0 || m_total > m_job.frames))
        m_total = m_job.frames;
}

AVStream* Remuxer::NewStream(const AVStream& in) {
    AVStream* st = Checked(avformat_new_stream(m_out.get(), nullptr), "stream");
    av_dict_copy(&st->metadata, in.metadata, 0);
    st->disposition = in.disposition;
    st->time_base = in.time_base;
    st->avg_frame_rate = in.avg_frame_rate;
    st->r_frame_rate = in.r_frame_rate;
    st->sample_aspect_ratio = in.sample_aspect_ratio;
    // Display matrix, mastering display, content light level and the rest.
    for (int i = 0; i < in.nb_side_data; ++i) {
        const AVPacketSideData& sd = in.side_data[i];
        std::uint8_t* data = av_stream_new_side_data(st, sd.type, sd.size);
        if (!data)
            throw ToolError("out of memory: side data");
        std::memcpy(data, sd.data, sd.size);
    }
    return st;
}

void Remuxer::AddOtherStream(int index) {
    const AVStream* in = m_in->streams[index];
    OutputStream& o = m_streams[index];
    const AVMediaType type = in->codecpar->codec_type;
    if (!Wanted(index))
        return; // left out on request
    const AVCodecID id = in->codecpar->codec_id;
    int holds = id == AV_CODEC_ID_NONE ? 0 : avformat_query_codec(m_ofmt, id, FF_COMPLIANCE_NORMAL);
    // Matroska keeps cover pictures of the common image kinds as attachments.
    const bool matroska = std::strstr(m_ofmt->name, "matroska") != nullptr;
    if ((in->disposition & AV_DISPOSITION_ATTACHED_PIC) && matroska)
        for (const AVCodecID image : {AV_CODEC_ID_MJPEG, AV_CODEC_ID_PNG, AV_CODEC_ID_BMP,
                                      AV_CODEC_ID_GIF, AV_CODEC_ID_TIFF, AV_CODEC_ID_WEBP})
            holds = holds || id == image;
    // Matroska keeps attachments (fonts) of any kind.
    if (type == AVMEDIA_TYPE_ATTACHMENT)
        holds = std::strstr(m_ofmt->name, "matroska") || std::strstr(m_ofmt->name, "webm") ? 1 : 0;
    if (holds == 0 && type == AVMEDIA_TYPE_SUBTITLE && IsTextSubtitle(id)) {
        if (ConvertSubtitles(index))
            return;
    }
    // MP4 and MOV can carry Vorbis, but their players do not play it.
    if (type == AVMEDIA_TYPE_AUDIO && id == AV_CODEC_ID_VORBIS && IsMp4Family(*m_ofmt) &&
        !m_job.copyAudio)
        holds = 0;
    if (holds == 0 && type == AVMEDIA_TYPE_AUDIO && !m_job.copyAudio && ConvertAudio(index))
        return;
    if (holds == 0) {
        Notice(StreamName(in) + " left out: the " + std::string(m_ofmt->name) +
               " container cannot hold it");
        return;
    }
    o.kind = OutputStream::Kind::Copy;
    o.st = NewStream(*in);
    int err = avcodec_parameters_copy(o.st->codecpar, in->codecpar);
    if (err < 0)
        throw ToolError("out of memory: stream parameters");
    // The input container's tag stays only where the output's means the same.
    const unsigned tag = in->codecpar->codec_tag;
    if (tag && (!m_ofmt->codec_tag || av_codec_get_id(m_ofmt->codec_tag, tag) != id))
        o.st->codecpar->codec_tag = 0;
}

// Copied and converted packets, from the reading thread.
void Remuxer::WritePacket(AVPacket& p) {
    OutputStream& o = m_streams[p.stream_index];
    const AVStream* in = m_in->streams[p.stream_index];
    if (o.kind == OutputStream::Kind::Copy) {
        av_packet_rescale_ts(&p, in->time_base, o.st->time_base);
        p.stream_index = o.st->index;
        p.pos = -1;
        Mux(p);
    } else if (o.kind == OutputStream::Kind::Subtitle) {
        ConvertSubtitle(o, *in, p);
    } else if (o.kind == OutputStream::Kind::Audio) {
        ConvertAudioPacket(o, &p);
    }
}

void Remuxer::Mux(AVPacket& p) {
    std::lock_guard lock(m_muxMutex);
    const int err = av_interleaved_write_frame(m_out.get(), &p);
    if (err < 0)
        throw ToolError("cannot write " + m_job.output + ": " + AvErrorText(err));
}

void Remuxer::Finish() {
    // The rest of the other streams, up to the end (or the last frame asked for).
    if (m_job.frames < 0 || m_delivered < m_job.frames) {
        while (ReadPacket()) {
            if (m_packet->stream_index == m_video)
                av_packet_unref(m_packet.get());
            else
                OtherPacket();
        }
    }
    FinishAudio();
    std::lock_guard lock(m_muxMutex);
    int err = av_write_trailer(m_out.get());
    if (err < 0)
        throw ToolError("cannot finish " + m_job.output + ": " + AvErrorText(err));
    avio_flush(m_out->pb);
    err = m_out->pb->error;
    CloseFdOutput(&m_out->pb);
    if (err < 0)
        throw ToolError("cannot write " + m_job.output + ": " + AvErrorText(err));
    m_effect.BeforeCommit();
    m_pending->Commit();
}

} // namespace lumisect::host
