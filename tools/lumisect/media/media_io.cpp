/*
 * Reads video files into packed YUY2 pictures and writes such pictures back out as encoded files,
 * both through FFmpeg. The source pulls: each read asks the decoder for a picture and feeds it
 * packets until one comes whose time is not before the start. The sink pushes: each picture is
 * converted, stamped, encoded and muxed in one call, and the file is committed at the end. Times
 * cross between the two in 100 ns units, and failures leave as ToolError. Neither class takes a
 * lock, so each object belongs to one thread at a time.
 */
#include "host/errors.h"
#include "lumisect/media/av_support.h"
#include "lumisect/media/default_encoders.h"
#include "lumisect/pending_file.h"
#include "lumisect/video_io.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

namespace lumisect::host {

namespace {

// Decodes one video stream of a file. Output size and frame rate are fixed when it is opened;
// Read() scales later pictures of another size to fit. With conceal set, damage is counted in
// m_concealed instead of ending the read.
class MediaSource final : public VideoSource {
public:
    MediaSource(const std::string& path, double startSeconds, bool conceal)
        : m_name(path), m_conceal(conceal) {
        m_fmt = OpenInput(path);
        int err = 0;
        const AVCodec* decoder = nullptr;
        m_stream = av_find_best_stream(m_fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
        // Two failures are told apart here: a file without video, and one whose video has no
        // decoder in this FFmpeg, which comes back as another negative value.
        if (m_stream == AVERROR_STREAM_NOT_FOUND)
            throw ToolError(path + " has no video stream");
        if (m_stream < 0 || !decoder)
            throw ToolError("unsupported video stream in " + path + ": no decoder for it");
        AVStream* st = m_fmt->streams[m_stream];
        m_dec.reset(Checked(avcodec_alloc_context3(decoder), "decoder"));
        avcodec_parameters_to_context(m_dec.get(), st->codecpar);
        m_dec->thread_count = 0; // as many as useful
        err = avcodec_open2(m_dec.get(), decoder, nullptr);
        if (err < 0)
            throw ToolError("unsupported video stream in " + path + ": " + AvErrorText(err));

        const int w = st->codecpar->width, h = st->codecpar->height;
        if (w <= 0 || h <= 0)
            throw ToolError("unsupported video stream in " + path + ": no picture size");
        m_format.width = w;
        m_format.height = h;
        AVRational rate = av_guess_frame_rate(m_fmt.get(), st, nullptr);
        if (rate.num <= 0 || rate.den <= 0)
            rate = AVRational{25, 1};
        m_format.frameRate = rate;
        m_format.timeBase = st->time_base;
        // The container's own frame count comes first. Failing that, the duration in microseconds
        // is counted in frame lengths: 10000000 at 25/1 gives 250 frames.
        if (st->nb_frames > 0)
            m_format.expectedFrames = st->nb_frames;
        else if (m_fmt->duration > 0)
            m_format.expectedFrames = av_rescale_q(m_fmt->duration, AV_TIME_BASE_Q, av_inv_q(rate));

        m_packet.reset(Checked(av_packet_alloc(), "packet"));
        m_frame.reset(Checked(av_frame_alloc(), "frame"));
        m_yuy2 = MakePicture(AV_PIX_FMT_YUYV422, w, h);
        if (startSeconds > 0) {
            // m_start is the time Stamp() measures against: pictures decoded ahead of it are
            // dropped there, so the seek may land early.
            m_start = SeekToStart(m_fmt.get(), m_stream, startSeconds);
            avcodec_flush_buffers(m_dec.get());
            if (m_format.expectedFrames > 0) {
                // Starting 2 seconds into 250 frames at 25/1 skips 50 and leaves 200; a start past
                // the end leaves 0, not a negative count.
                const std::int64_t skipped = std::llround(startSeconds * av_q2d(rate));
                m_format.expectedFrames =
                    m_format.expectedFrames > skipped ? m_format.expectedFrames - skipped : 0;
            }
        }
    }

    const VideoFormat& Format() const override { return m_format; }
    std::int64_t Concealed() const override { return m_concealed; }

    // Asks the decoder first and feeds it only on EAGAIN, because one packet may yield no picture
    // or several. Returns false at the end of the stream, with yuy2 and time left as they were.
    bool Read(std::uint8_t* yuy2, FrameTime& time) override {
        // Counts decoder errors with no picture between them: 64 are borne when concealing, the
        // 65th throws. This keeps a stream that yields nothing but errors from being read to its
        // end.
        int errorsInARow = 0;
        for (;;) {
            const int got = avcodec_receive_frame(m_dec.get(), m_frame.get());
            if (got == 0) {
                errorsInARow = 0;
                // The decoder can hand out a picture and still mark it as damaged. The test comes
                // before Stamp(), so damage ahead of the start time counts as well.
                if ((m_frame->flags & AV_FRAME_FLAG_CORRUPT) || m_frame->decode_error_flags) {
                    if (!m_conceal)
                        throw ToolError("cannot decode " + m_name + ": the picture at " +
                                        TimeText(m_frame->best_effort_timestamp) +
                                        " is damaged (--conceal goes on past damaged pictures)");
                    ++m_concealed;
                }
                // Pictures before the start still have to be decoded, since later ones may be
                // predicted from them, but they are spared the conversion.
                const bool keep = Stamp(time);
                if (keep)
                    Convert(yuy2);
                av_frame_unref(m_frame.get());
                if (keep)
                    return true;
                continue;
            }
            // Comes only after Feed() has sent the null packet and the decoder has given out the
            // pictures it was holding back.
            if (got == AVERROR_EOF)
                return false;
            if (got != AVERROR(EAGAIN) && (!Concealable(got) || ++errorsInARow > 64))
                throw ToolError("cannot decode " + m_name + ": " + AvErrorText(got));
            if (got != AVERROR(EAGAIN)) {
                ++m_concealed; // a picture the decoder could not make
                continue;
            }
            Feed();
        }
    }

private:
    // Sends one packet of the chosen stream, or at the end of the file the null packet that makes
    // the decoder release its remaining pictures. A draining decoder answers with a picture, an
    // error or EOF, never with a wish for more input, so a call after that point is a stall.
    void Feed() {
        if (m_draining)
            throw ToolError("the decoder of " + m_name + " stalled");
        for (;;) {
            const int err = av_read_frame(m_fmt.get(), m_packet.get());
            if (err == AVERROR_EOF) {
                m_draining = true;
                avcodec_send_packet(m_dec.get(), nullptr);
                return;
            }
            // A failed read ends the run even with conceal, which covers decoding alone.
            if (err < 0)
                throw ToolError("cannot read " + m_name + ": " + AvErrorText(err));
            if (m_packet->stream_index != m_stream) {
                av_packet_unref(m_packet.get());
                continue;
            }
            const int sent = avcodec_send_packet(m_dec.get(), m_packet.get());
            // The decoder keeps its own reference to what it accepted, so the packet is released
            // whatever the result.
            av_packet_unref(m_packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN) && !Concealable(sent))
                throw ToolError("cannot decode " + m_name + ": " + AvErrorText(sent));
            if (sent < 0 && sent != AVERROR(EAGAIN))
                ++m_concealed;
            return;
        }
    }

    // Running out of memory or being told to exit says nothing about the data, so neither passes
    // for a damaged picture.
    bool Concealable(int err) const {
        return m_conceal && err != AVERROR(ENOMEM) && err != AVERROR_EXIT;
    }

    std::string TimeText(std::int64_t pts) const {
        return PtsText(pts, m_fmt->streams[m_stream]->time_base);
    }

    // The frame's time in 100 ns; false for a frame that starts before the start time.
    bool Stamp(FrameTime& time) {
        const AVRational tb = m_fmt->streams[m_stream]->time_base;
        const REFERENCE_TIME step = FrameDuration(m_format);
        REFERENCE_TIME start = m_next;
        // In a time base of 1/12800, a stamp of 512 becomes 400000, or 40 ms. A picture without a
        // stamp starts where the one before it ended.
        if (m_frame->best_effort_timestamp != AV_NOPTS_VALUE)
            start = av_rescale_q(m_frame->best_effort_timestamp, tb, kHundredNs);
        REFERENCE_TIME duration = step;
        if (m_frame->pkt_duration > 0)
            duration = av_rescale_q(m_frame->pkt_duration, tb, kHundredNs);
        // Moved on before the start test, so that dropped pictures carry the clock forward too.
        m_next = start + duration;
        if (start < m_start)
            return false; // as with raw input: the first frame starts at or after the start
        time.valid = true;
        time.start = start;
        time.duration = duration;
        return true;
    }

    void Convert(std::uint8_t* yuy2) {
        const int w = m_format.width, h = m_format.height;
        // The call frees the old context and makes a new one when size or format differs, else
        // returns the same one. Hence release() going in and reset() coming out: the pointer has
        // one owner throughout.
        m_sws.reset(sws_getCachedContext(m_sws.release(), m_frame->width, m_frame->height,
                                         static_cast<AVPixelFormat>(m_frame->format), w, h,
                                         AV_PIX_FMT_YUYV422, SWS_BICUBIC, nullptr, nullptr,
                                         nullptr));
        if (!m_sws)
            throw ToolError("unsupported video stream in " + m_name + ": cannot convert " +
                            PixelFormatName(m_frame->format) + " to YUY2");
        sws_scale(m_sws.get(), m_frame->data, m_frame->linesize, 0, m_frame->height, m_yuy2->data,
                  m_yuy2->linesize);
        CopyOutOfPicture(*m_yuy2, yuy2);
    }

    std::string m_name;
    bool m_conceal = false;
    std::int64_t m_concealed = 0;
    VideoFormat m_format;
    InputPtr m_fmt;
    std::unique_ptr<AVCodecContext, CodecFreer> m_dec;
    std::unique_ptr<AVPacket, PacketFreer> m_packet;
    std::unique_ptr<AVFrame, FrameFreer> m_frame;
    FramePtr m_yuy2; // what the converter writes, before it goes to the caller
    std::unique_ptr<SwsContext, SwsFreer> m_sws;
    int m_stream = -1;
    bool m_draining = false;
    REFERENCE_TIME m_start = 0;
    REFERENCE_TIME m_next = 0;
};

// Encodes pictures of one fixed size into a new file. The constructor goes as far as the container
// header, then come Write() calls in time order, then one Finish(); without Finish() the file is
// closed but not committed.
class MediaSink final : public VideoSink {
public:
    MediaSink(const std::string& path, const std::string& codecName, const std::string& container,
              const VideoFormat& format, const EncoderSettings& settings)
        : m_format(format) {
        const AVOutputFormat* ofmt = nullptr;
        if (!container.empty()) {
            // A container named by the caller must exist, or it is a usage error. Otherwise the
            // path's extension decides, and an unknown extension gives Matroska.
            ofmt = av_guess_format(container.c_str(), nullptr, nullptr);
            if (!ofmt)
                throw ToolError("unknown container format '" + container + "'", kExitUsage);
        } else {
            ofmt = av_guess_format(nullptr, path.c_str(), nullptr);
            if (!ofmt)
                ofmt = av_guess_format("matroska", nullptr, nullptr);
        }
        DefaultEncoder chosen;
        if (codecName.empty())
            chosen = ChooseDefaultEncoder(*ofmt);
        else
            chosen.codec = FindVideoEncoder(codecName);
        const AVCodec* codec = chosen.codec;

        AVFormatContext* raw = nullptr;
        int err = avformat_alloc_output_context2(&raw, ofmt, nullptr, path.c_str());
        if (err < 0 || !raw)
            throw ToolError("cannot set up " + path + ": " + AvErrorText(err));
        m_fmt.reset(raw);
        m_fmt->interrupt_callback = AVIOInterruptCB{StopRequested, nullptr};

        // YUY2 is what the caller delivers, so an encoder that lists no formats is offered it
        // unchanged. A default encoder chosen for playing gets 4:2:0 instead, and others the
        // nearest format on their list.
        AVPixelFormat pix = AV_PIX_FMT_YUYV422;
        if (chosen.forPlaying)
            pix = AV_PIX_FMT_YUV420P;
        else if (codec->pix_fmts)
            pix =
                avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, AV_PIX_FMT_YUYV422, 0, nullptr);
        std::string why; // the encoder's own words for a refusal
        // Each attempt starts from a fresh context, and reset() frees the one that was refused.
        const auto openEncoder = [&](AVRational timeBase, AVRational rate) {
            m_enc.reset(Checked(avcodec_alloc_context3(codec), "encoder"));
            m_enc->width = format.width;
            m_enc->height = format.height;
            m_enc->time_base = timeBase;
            m_enc->framerate = rate;
            m_enc->sample_aspect_ratio = AVRational{1, 1};
            m_enc->pix_fmt = pix;
            if (ofmt->flags & AVFMT_GLOBALHEADER)
                m_enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            return OpenVideoEncoder(*m_enc, *codec, codecName.empty(), settings, why);
        };
        // The input's time base keeps its stamps exact, but some encoders take
        // only a frame-rate tick (of their own list of rates): then one frame
        // is one tick, and the stamps are rescaled to it.
        err = openEncoder(format.timeBase, format.frameRate);
        if (err < 0) {
            AVRational rate = format.frameRate;
            if (codec->supported_framerates)
                rate = codec->supported_framerates[av_find_nearest_q_idx(
                    rate, codec->supported_framerates)];
            // A tick equal to the time base already tried, such as 1/25 for 25/1, would only
            // repeat the attempt, so the first refusal stands.
            if (av_cmp_q(av_inv_q(rate), format.timeBase) != 0)
                err = openEncoder(av_inv_q(rate), rate);
        }
        // With settings from the user the refusal counts as a usage error, without them as a plain
        // failure.
        if (err < 0)
            throw ToolError(std::string("cannot start the ") + codec->name + " encoder for " +
                                std::to_string(format.width) + "x" + std::to_string(format.height) +
                                (settings.Empty() ? "" : " with " + settings.Text()) + ": " +
                                (why.empty() ? "" : why + ": ") + AvErrorText(err),
                            settings.Empty() ? kExitFailure : kExitUsage);

        m_st = avformat_new_stream(m_fmt.get(), nullptr);
        if (!m_st)
            throw ToolError("out of memory: stream");
        avcodec_parameters_from_context(m_st->codecpar, m_enc.get());
        // Only a wish: avformat_write_header() may put another time base here, as Matroska does
        // with milliseconds. Encode() therefore reads it anew for each packet.
        m_st->time_base = m_enc->time_base;
        m_st->avg_frame_rate = format.frameRate;

        // The file only once the encoder has taken its settings.
        m_pending.emplace(path);
        // A member rather than a local, so the address passed on stays valid as long as the sink
        // lives.
        m_fd = m_pending->Fd();
        m_fmt->pb = OpenFdOutput(&m_fd);
        err = avformat_write_header(m_fmt.get(), nullptr);
        if (err < 0)
            throw ToolError("cannot write " + path + ": " + AvErrorText(err));

        m_frame = MakePicture(pix, format.width, format.height);
        m_yuy2 = MakePicture(AV_PIX_FMT_YUYV422, format.width, format.height);
        m_packet.reset(Checked(av_packet_alloc(), "packet"));
        m_sws.reset(sws_getContext(format.width, format.height, AV_PIX_FMT_YUYV422, format.width,
                                   format.height, pix, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!m_sws)
            throw ToolError("cannot convert YUY2 to " + PixelFormatName(pix));
    }

    ~MediaSink() override { FreeOutput(); }

    void Write(const std::uint8_t* yuy2, const FrameTime& time) override {
        // The encoder may still hold earlier pictures for reordering or lookahead. If it shares
        // this buffer, the call gives the frame a new one; writing without it would alter pictures
        // waiting to be coded.
        int err = av_frame_make_writable(m_frame.get());
        if (err < 0)
            throw ToolError("out of memory: frame");
        CopyIntoPicture(yuy2, *m_yuy2);
        sws_scale(m_sws.get(), m_yuy2->data, m_yuy2->linesize, 0, m_format.height, m_frame->data,
                  m_frame->linesize);
        // At 1/25, a start of 400000 becomes tick 1. Starts closer together than a tick can round
        // to the same value: 10, 10, 11 then go out as 10, 11, 12.
        std::int64_t pts = av_rescale_q(time.start, kHundredNs, m_enc->time_base);
        // Encoders refuse a time that does not move forward.
        if (m_havePts && pts <= m_lastPts)
            pts = m_lastPts + 1;
        m_havePts = true;
        m_lastPts = pts;
        m_frame->pts = pts;
        Encode(m_frame.get());
    }

    // The order matters: the encoder gives up its last packets, the trailer follows them, and the
    // file is committed after every write is known to have worked.
    void Finish() override {
        Encode(nullptr);
        int err = av_write_trailer(m_fmt.get());
        if (err < 0)
            throw ToolError("cannot finish " + m_pending->FinalPath() + ": " + AvErrorText(err));
        // Bytes may still sit in the buffer, so a full disk can show up as late as this flush. The
        // error is read before FreeOutput(), which closes the context that holds it.
        avio_flush(m_fmt->pb);
        err = m_fmt->pb->error;
        FreeOutput();
        if (err < 0)
            throw ToolError("cannot write " + m_pending->FinalPath() + ": " + AvErrorText(err));
        m_pending->Commit();
    }

private:
    // Runs again from the destructor after Finish(), so CloseFdOutput() has to bear a second call
    // on the same pointer.
    void FreeOutput() {
        if (m_fmt)
            CloseFdOutput(&m_fmt->pb);
    }

    // A null frame starts the drain. The loop then empties the encoder: EAGAIN means it wants
    // another frame first, EOF that the drain is complete.
    void Encode(AVFrame* frame) {
        int err = avcodec_send_frame(m_enc.get(), frame);
        if (err < 0)
            throw ToolError("cannot encode: " + AvErrorText(err));
        for (;;) {
            err = avcodec_receive_packet(m_enc.get(), m_packet.get());
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
                return;
            if (err < 0)
                throw ToolError("cannot encode: " + AvErrorText(err));
            // Packets carry encoder ticks until here: tick 3 at 1/25 becomes 120 in a stream
            // counted in milliseconds.
            av_packet_rescale_ts(m_packet.get(), m_enc->time_base, m_st->time_base);
            m_packet->stream_index = m_st->index;
            // The muxer takes over the packet's data and leaves the packet blank, which is why one
            // packet serves for the whole file.
            err = av_interleaved_write_frame(m_fmt.get(), m_packet.get());
            if (err < 0)
                throw ToolError("cannot write " + m_pending->FinalPath() + ": " + AvErrorText(err));
        }
    }

    // avformat_free_context() does not close pb; the destructor's body does that first, while
    // m_fmt still exists.
    struct OutputFreer {
        void operator()(AVFormatContext* f) const { avformat_free_context(f); }
    };

    std::optional<PendingFile> m_pending;
    int m_fd = -1;
    VideoFormat m_format;
    std::unique_ptr<AVFormatContext, OutputFreer> m_fmt;
    std::unique_ptr<AVCodecContext, CodecFreer> m_enc;
    std::unique_ptr<AVFrame, FrameFreer> m_frame;
    FramePtr m_yuy2; // the caller's picture, where the converter reads it
    std::unique_ptr<AVPacket, PacketFreer> m_packet;
    std::unique_ptr<SwsContext, SwsFreer> m_sws;
    AVStream* m_st = nullptr;
    // Tells the first picture apart, which may take any time, as no value of m_lastPts could.
    bool m_havePts = false;
    std::int64_t m_lastPts = 0;
};

} // namespace

// The result is never null, since failures throw from the constructor.
std::unique_ptr<VideoSource> OpenMediaSource(const std::string& path, double startSeconds,
                                             bool conceal) {
    return std::make_unique<MediaSource>(path, startSeconds, conceal);
}

// An empty codec or container leaves the choice to the defaults. On return the header has been
// written to the pending file.
std::unique_ptr<VideoSink> CreateMediaSink(const std::string& path, const std::string& codec,
                                           const std::string& container, const VideoFormat& format,
                                           const EncoderSettings& settings) {
    return std::make_unique<MediaSink>(path, codec, container, format, settings);
}

} // namespace lumisect::host
