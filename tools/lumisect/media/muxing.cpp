// Muxing: the container, its streams and header, the packets, the trailer.
#include "lumisect/media/remuxer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lumisect::host {

namespace {

// QuickTime's keyed tags (location, make, model, capture date) have
// reverse-domain names; the writer stores them only when told to.
bool HasKeyedTags(const AVFormatContext& in) {
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(in.metadata, "", e, AV_DICT_IGNORE_SUFFIX)))
        if (std::strchr(e->key, '.'))
            return true;
    return false;
}

// Later writers take a stream's codec delay into its times themselves.
constexpr bool kOwnOpusDelay = LIBAVFORMAT_VERSION_MAJOR < 60;
} // namespace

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
    KeepStreamTitles();

    m_pending.emplace(m_job.output);
    m_fd = m_pending->Fd();
    m_out->pb = OpenFdOutput(&m_fd);
    AVDictionary* options = nullptr;
    if (IsMp4Family(*m_ofmt) && HasKeyedTags(*m_in))
        av_dict_set(&options, "movflags", "+use_metadata_tags", 0);
    err = avformat_write_header(m_out.get(), &options);
    av_dict_free(&options);
    if (err < 0)
        throw ToolError("cannot write " + m_job.output + ": " + AvErrorText(err));
    ChooseShifts(first);

    REFERENCE_TIME duration = av_rescale_q(1, av_inv_q(m_rate), kHundredNs);
    m_effect.Orient(DisplayOrientation());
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
    if ((in->disposition & AV_DISPOSITION_ATTACHED_PIC) && matroska && AttachCover(index))
        return;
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
    // Elsewhere a cover picture that the container takes at all becomes a
    // video stream of one frame.
    if ((in->disposition & AV_DISPOSITION_ATTACHED_PIC) && !IsMp4Family(*m_ofmt))
        Notice(StreamName(in) + ", a cover picture, goes in as a one-frame video stream: the " +
               std::string(m_ofmt->name) + " container has no cover pictures");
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

// After the last frame asked for, the other streams' packets that begin
// before its end: read on until each stream has passed it, or the input
// is well past it (a stream that has nothing more there).
void Remuxer::ReadToVideoEnd() {
    std::vector<bool> passed(m_in->nb_streams, false);
    for (unsigned i = 0; i < m_in->nb_streams; ++i)
        passed[i] = static_cast<int>(i) == m_video || !Kept(static_cast<int>(i));
    const std::int64_t margin = 2 * 10000000;
    while (std::find(passed.begin(), passed.end(), false) != passed.end() && ReadPacket()) {
        const int index = m_packet->stream_index;
        const AVStream* st = index >= 0 && static_cast<unsigned>(index) < m_in->nb_streams
                                 ? m_in->streams[index]
                                 : nullptr;
        const std::int64_t ts = m_packet->pts != AV_NOPTS_VALUE ? m_packet->pts : m_packet->dts;
        if (!st || index == m_video || ts == AV_NOPTS_VALUE) {
            av_packet_unref(m_packet.get());
            continue;
        }
        const std::int64_t at = av_rescale_q(ts, st->time_base, kHundredNs);
        if (at > m_videoEnd + margin)
            break;
        if (at >= m_videoEnd)
            passed[index] = true;
        OtherPacket();
    }
    av_packet_unref(m_packet.get());
}

// A cover picture as a Matroska attachment, which readers show as the
// cover again; false for an image kind that has no attachment type.
bool Remuxer::AttachCover(int index) {
    const AVStream* in = m_in->streams[index];
    const AVCodecID id = in->codecpar->codec_id;
    struct Kind {
        AVCodecID id;
        const char* mime;
        const char* name;
    };
    static const Kind kKinds[] = {{AV_CODEC_ID_MJPEG, "image/jpeg", "cover.jpg"},
                                  {AV_CODEC_ID_PNG, "image/png", "cover.png"},
                                  {AV_CODEC_ID_BMP, "image/bmp", "cover.bmp"},
                                  {AV_CODEC_ID_GIF, "image/gif", "cover.gif"},
                                  {AV_CODEC_ID_TIFF, "image/tiff", "cover.tiff"},
                                  {AV_CODEC_ID_WEBP, "image/webp", "cover.webp"}};
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds)
        if (k.id == id)
            kind = &k;
    const AVPacket& picture = in->attached_pic;
    if (!kind || !picture.data || picture.size <= 0)
        return false;
    OutputStream& o = m_streams[index];
    o.st = NewStream(*in); // packets stay out: the picture is the attachment's data
    o.st->disposition = 0;
    AVCodecParameters& par = *o.st->codecpar;
    par.codec_type = AVMEDIA_TYPE_ATTACHMENT;
    par.codec_id = id;
    par.extradata = static_cast<std::uint8_t*>(
        av_mallocz(static_cast<std::size_t>(picture.size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par.extradata)
        throw ToolError("out of memory: cover picture");
    std::memcpy(par.extradata, picture.data, static_cast<std::size_t>(picture.size));
    par.extradata_size = picture.size;
    av_dict_set(&o.st->metadata, "mimetype", kind->mime, 0);
    if (!av_dict_get(o.st->metadata, "filename", nullptr, 0))
        av_dict_set(&o.st->metadata, "filename", kind->name, 0);
    return true;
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

// How far each output stream's times move: all alike to start at zero on
// request, and Opus in Matroska by its codec delay, which the reader takes
// off again (the writer would otherwise shift every other stream to make
// the audio's first time, before that delay, non-negative).
void Remuxer::ChooseShifts(const AVFrame& first) {
    // The earliest of the first frame and the packets read before it (audio
    // cut to match starts up to one of its frames earlier).
    std::int64_t zero = 0;
    if (m_job.zeroStart && first.pts != AV_NOPTS_VALUE) {
        zero = av_rescale_q(first.pts, m_in->streams[m_video]->time_base, kHundredNs);
        for (const PacketPtr& p : m_held)
            if (p->pts != AV_NOPTS_VALUE && m_streams[p->stream_index].st)
                zero =
                    std::min(zero, av_rescale_q(p->pts, m_in->streams[p->stream_index]->time_base,
                                                kHundredNs));
    }
    m_shifts.assign(m_out->nb_streams, 0);
    const bool matroska =
        std::strstr(m_ofmt->name, "matroska") || std::strstr(m_ofmt->name, "webm");
    for (unsigned i = 0; i < m_out->nb_streams; ++i) {
        const AVStream* st = m_out->streams[i];
        m_shifts[i] = -av_rescale_q(zero, kHundredNs, st->time_base);
        if (kOwnOpusDelay && matroska && st->codecpar->codec_id == AV_CODEC_ID_OPUS &&
            st->codecpar->initial_padding > 0)
            m_shifts[i] +=
                av_rescale_q(st->codecpar->initial_padding, AVRational{1, 48000}, st->time_base);
    }
}

void Remuxer::Mux(AVPacket& p) {
    std::lock_guard lock(m_muxMutex);
    if (const std::int64_t shift = m_shifts[p.stream_index]) {
        if (p.pts != AV_NOPTS_VALUE)
            p.pts += shift;
        if (p.dts != AV_NOPTS_VALUE)
            p.dts += shift;
    }
    const int err = av_interleaved_write_frame(m_out.get(), &p);
    if (err < 0)
        throw ToolError("cannot write " + m_job.output + ": " + AvErrorText(err));
}

void Remuxer::Finish() {
    // The rest of the other streams, up to the end (or the last frame asked for).
    if (m_job.frames < 0 || m_delivered < m_job.frames) {
        m_videoEnd = INT64_MAX; // the video ended before the limit
        WriteHeld(false);
        while (ReadPacket()) {
            if (m_packet->stream_index == m_video)
                av_packet_unref(m_packet.get());
            else
                OtherPacket();
        }
    } else
        ReadToVideoEnd();
    WriteHeld(true);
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
