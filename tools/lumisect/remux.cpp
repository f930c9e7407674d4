/*
 * Passes the luma of one video stream through an effect and writes a new media file, with the
 * other streams copied or converted where the container can hold them. The first decoded frame
 * settles formats, encoder and header; after that the calling thread reads and decodes, a second
 * thread runs the effect and a third encodes, linked by two bounded queues. Packets from the
 * reading and the encoding thread meet in Mux under one lock. An error in a stage aborts both
 * queues and is thrown again on the calling thread, and the output is committed as the very last
 * step.
 */
#include "lumisect/remux.h"

#include "host/errors.h"
#include "lumisect/av_support.h"
#include "lumisect/video_io.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace lumisect::host {

namespace {

// A queue of frames between two stages. Bounded, so that memory stays at a
// few frames however long the input; closing it wakes both sides.
class FrameQueue {
public:
    explicit FrameQueue(std::size_t capacity) : m_capacity(capacity) {}

    // False when the queue was aborted.
    bool Push(FramePtr frame) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_aborted || m_items.size() < m_capacity; });
        if (m_aborted)
            return false;
        m_items.push_back(std::move(frame));
        // Both sides wait on the same condition variable with different conditions, so all waiters
        // are woken and each tests its own.
        m_changed.notify_all();
        return true;
    }
    // The end of the stream: Pop() then gives null.
    void Finish() {
        std::lock_guard lock(m_mutex);
        m_finished = true;
        m_changed.notify_all();
    }
    // Unlike Finish, this gives up the frames still queued: Pop returns null and Push refuses from
    // now on. It frees a stage that is blocked on a full or an empty queue.
    void Abort() {
        std::lock_guard lock(m_mutex);
        m_aborted = true;
        m_changed.notify_all();
    }
    // Null at the end or when aborted.
    FramePtr Pop() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_aborted || m_finished || !m_items.empty(); });
        // After Finish the queued frames still come out in order; null follows only once the queue
        // is empty.
        if (m_aborted || m_items.empty())
            return nullptr;
        FramePtr f = std::move(m_items.front());
        m_items.pop_front();
        m_changed.notify_all();
        return f;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<FramePtr> m_items;
    std::size_t m_capacity;
    bool m_finished = false;
    bool m_aborted = false;
};

// What the demuxer reports as an error while reading (a file that ends
// early, a damaged element) it also reports only to the log, and then reads
// on or ends as if at the end: the reader asks here.
class DemuxerErrors {
public:
    // Puts the object at the head of a list that the log callback walks, linked through
    // m_previous. The destructor makes m_previous the head again, so nested objects must go in the
    // reverse order of their creation. The callback is global to FFmpeg's log and stays installed
    // once set.
    explicit DemuxerErrors(const AVFormatContext* input) {
        std::lock_guard lock(s_mutex);
        m_previous = s_current;
        s_current = this;
        m_input = input;
        if (!s_installed) {
            av_log_set_callback(&DemuxerErrors::Log);
            s_installed = true;
        }
    }
    ~DemuxerErrors() {
        std::lock_guard lock(s_mutex);
        s_current = m_previous;
    }
    DemuxerErrors(const DemuxerErrors&) = delete;
    DemuxerErrors& operator=(const DemuxerErrors&) = delete;

    // The first error reported, or empty.
    std::string First() const {
        std::lock_guard lock(s_mutex);
        return m_first;
    }

private:
    static void Log(void* avcl, int level, const char* format, va_list args) {
        // Lower numbers are more severe, so this takes errors and worse. Messages without a
        // context cannot be matched to an input and go to the default log.
        if (level <= AV_LOG_ERROR && avcl) {
            va_list copy;
            // Formatting uses up an argument list. The copy leaves `args` intact for the default
            // callback, which still gets the message when no input claims it.
            va_copy(copy, args);
            std::lock_guard lock(s_mutex);
            bool ours = false;
            // An input matches only while it has no error stored, so the first message is kept and
            // later ones go to the default log.
            for (DemuxerErrors* e = s_current; e; e = e->m_previous)
                if (avcl == e->m_input && e->m_first.empty()) {
                    ours = true;
                    char text[256];
                    std::vsnprintf(text, sizeof text, format, copy);
                    e->m_first = text;
                    while (!e->m_first.empty() &&
                           (e->m_first.back() == '\n' || e->m_first.back() == '.'))
                        e->m_first.pop_back();
                    if (e->m_first.empty())
                        e->m_first = "damaged";
                }
            va_end(copy);
            if (ours)
                return; // the tool's own message says it
        }
        av_log_default_callback(avcl, level, format, args);
    }

    static inline std::mutex s_mutex;
    static inline DemuxerErrors* s_current = nullptr;
    static inline bool s_installed = false;
    DemuxerErrors* m_previous = nullptr;
    const AVFormatContext* m_input = nullptr;
    std::string m_first;
};

const AVPixFmtDescriptor* Descriptor(int format) {
    return av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
}

// 8-bit Y'CbCr (or gray) whose luma the effect can take sample by sample:
// the chroma and alpha then stay the decoded input's own.
bool CarriedExactly(int format) {
    const AVPixFmtDescriptor* d = Descriptor(format);
    if (!d ||
        (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                     AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_FLOAT)))
        return false;
    if (format == AV_PIX_FMT_XYZ12LE || format == AV_PIX_FMT_XYZ12BE)
        return false;
    // One component of another depth, or with shifted bits, rules out the whole format: yuv420p10
    // fails here on its depth of 10.
    for (int i = 0; i < d->nb_components; ++i)
        if (d->comp[i].depth != 8 || d->comp[i].shift != 0)
            return false;
    const AVComponentDescriptor& y = d->comp[0];
    // The step is the distance in bytes from one luma sample to the next: 1 in yuv420p, 2 in
    // yuyv422. The offset is the place of luma in its group, 1 in uyvy422, and must lie inside the
    // step.
    return y.step >= 1 && y.step <= 4 && y.offset < y.step;
}

// The 8-bit format the effect carries for one it cannot: the same chroma
// layout where there is one, alpha kept.
AVPixelFormat NearestCarried(int format) {
    const AVPixFmtDescriptor* d = Descriptor(format);
    if (!d)
        return AV_PIX_FMT_YUV420P;
    const bool alpha = (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    // One or two components without the RGB flag can only be gray, alone or with alpha, so gray10
    // becomes gray8.
    if (d->nb_components <= 2 && !(d->flags & AV_PIX_FMT_FLAG_RGB))
        return alpha ? AV_PIX_FMT_YA8 : AV_PIX_FMT_GRAY8;
    if (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL))
        return alpha ? AV_PIX_FMT_YUVA444P : AV_PIX_FMT_YUV444P;
    // The chroma shifts are powers of two: 1 and 1 is half the width and half the height, so
    // yuv420p10 becomes yuv420p. The tests below do the same for 4:2:2 and 4:4:4.
    if (d->log2_chroma_w == 1 && d->log2_chroma_h == 1)
        return alpha ? AV_PIX_FMT_YUVA420P : AV_PIX_FMT_YUV420P;
    if (d->log2_chroma_w == 1 && d->log2_chroma_h == 0)
        return alpha ? AV_PIX_FMT_YUVA422P : AV_PIX_FMT_YUV422P;
    if (d->log2_chroma_w == 0 && d->log2_chroma_h == 0)
        return alpha ? AV_PIX_FMT_YUVA444P : AV_PIX_FMT_YUV444P;
    // Chroma layouts with no match above, such as a quarter of the width, end here at 4:2:0
    // without alpha.
    return AV_PIX_FMT_YUV420P;
}

// The full-range "J" formats hold the same bytes as their plain twins with
// a full-range tag: relabelled, not converted (a conversion would rescale).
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
        // Comparing this with a real format gives false, and Takes ends its search at the same
        // value, so callers need no separate test.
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

const char* KindName(AVMediaType type) {
    const char* name = av_get_media_type_string(type);
    return name ? name : "unknown";
}

// "stream 2 (audio, aac, language eng)".
std::string StreamName(const AVStream* st) {
    std::string text = "stream " + std::to_string(st->index) + " (" +
                       KindName(st->codecpar->codec_type) + ", " +
                       avcodec_get_name(st->codecpar->codec_id);
    if (const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0))
        text += std::string(", language ") + lang->value;
    return text + ")";
}

// Converts frames between two fixed layouts, keeping their properties.
class Converter {
public:
    Converter(int srcW, int srcH, int srcFormat, int dstW, int dstH, int dstFormat,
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
        // Y'CbCr from the source's own matrix and range.
        const PictureTags tags = TagsOf(sample);
        // An untagged picture takes swscale's default matrix. Input and output use the same
        // coefficients, so the conversion does not move colours between matrices.
        const int matrix = tags.matrix == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : tags.matrix;
        const int* coefficients = sws_getCoefficients(matrix);
        // RGB counts as full range going in and becomes limited-range Y'CbCr, so the pair is 1, 0.
        // Y'CbCr keeps its range on both sides: 1, 1 when tagged full, otherwise 0, 0.
        const int srcFull = tags.range == AVCOL_RANGE_JPEG || IsRgbLike(srcFormat);
        const int dstFull = tags.range == AVCOL_RANGE_JPEG && !IsRgbLike(srcFormat);
        // Brightness 0 with contrast and saturation of 1.0 in 16.16 fixed point leaves the picture
        // unadjusted.
        sws_setColorspaceDetails(m_sws.get(), coefficients, srcFull, coefficients, dstFull, 0,
                                 1 << 16, 1 << 16);
    }

    FramePtr Convert(const AVFrame& src) {
        FramePtr dst = MakePicture(m_format, m_w, m_h);
        // Brings over time stamps, side data and colour tags. After RGB the matrix and range would
        // still describe the source, so they are overwritten with the labels that OpenEncoder
        // gives the stream in that case.
        av_frame_copy_props(dst.get(), &src);
        if (m_fromRgb) {
            dst->colorspace = AVCOL_SPC_SMPTE170M;
            dst->color_range = AVCOL_RANGE_MPEG;
        }
        sws_scale(m_sws.get(), src.data, src.linesize, 0, src.height, dst->data, dst->linesize);
        return dst;
    }

private:
    SwsPtr m_sws;
    int m_w, m_h, m_format;
    bool m_fromRgb;
};

// Text subtitles the output holds only in another text format.
struct SubtitleConversion {
    CodecPtr decoder;
    CodecPtr encoder;
};

struct OutputStream {
    // Drop is the default, so a stream that AddOtherStream returns from early is left out without
    // further marking.
    enum class Kind { Drop, Copy, Video, Subtitle } kind = Kind::Drop;
    // Owned by the output context, which frees it.
    AVStream* st = nullptr;
    std::unique_ptr<SubtitleConversion> subtitle;
};

// Each thread keeps to its own part once the stages run: the reading thread has the demuxer, the
// decoder and the subtitle codecs, the effect thread the converters and the luma pool, the
// encoding thread the encoder. What they share goes through the queues, m_muxMutex or m_failMutex;
// the output setup is done before the stages start and only read by them.
class Remuxer {
public:
    Remuxer(const MediaJob& job, LumaEffect& effect) : m_job(job), m_effect(effect) {
        // Zero or less asks for one thread per hardware thread. hardware_concurrency may return 0
        // when it does not know, hence the lower limit of 1.
        m_threads = job.threads > 0
                        ? job.threads
                        : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        m_in = OpenInput(job.input);
        // Needs the open context, as log messages are matched to the input by its address.
        m_demuxerErrors = std::make_unique<DemuxerErrors>(m_in.get());
        ChooseVideo();
        OpenDecoder();
        ChooseContainer();
        m_packet.reset(Checked(av_packet_alloc(), "packet"));
        if (job.start > 0) {
            // m_start is held in 100 ns units, and Stamp and BeforeStart use it to drop what still
            // comes before the start after the seek. The flush clears the decoder's state to match
            // the new position.
            m_start = SeekToStart(m_in.get(), m_video, job.start);
            avcodec_flush_buffers(m_dec.get());
        }
    }

    ~Remuxer() {
        // After an exception the stages may be blocked on a queue, so they are woken before the
        // join. The join comes before the rest because the threads use the output and the pool.
        Abort();
        JoinStages();
        // Freeing an output context does not close its I/O, so that is done here when Finish was
        // not reached.
        if (m_out)
            CloseFdOutput(&m_out->pb);
        // Buffers still held by queued frames remain valid; the pool's memory goes when the last
        // of them is released.
        av_buffer_pool_uninit(&m_pool);
    }

    std::int64_t Run() {
        // The first frame decides the picture; the streams, the encoder and
        // the header follow from it, before anything is written.
        FramePtr first = FirstFrame();
        if (!first)
            throw ToolError(m_start > 0 ? "no frames at or after the start time"
                                        : "the input holds no frames");
        SetUpOutput(*first);
        // These packets were read before the header existed. They go out before the stages start,
        // so the order within each stream is kept.
        for (PacketPtr& p : m_early)
            WritePacket(*p);
        m_early.clear();

        m_effectStage = std::thread([this] { Guard([this] { EffectLoop(); }); });
        m_encodeStage = std::thread([this] { Guard([this] { EncodeLoop(); }); });
        // The first frame takes the same way as the others and counts towards the frame limit.
        bool more = Deliver(std::move(first));
        while (more && !Failed()) {
            FramePtr f = NextFrame();
            if (!f)
                break;
            more = Deliver(std::move(f));
        }
        // Marks the end instead of aborting, so both stages work off their queues and the encoder
        // is flushed before the join returns.
        m_decoded.Finish();
        JoinStages();
        // A stage's own error comes before the interrupt, and both come before Finish, so in
        // neither case is the output committed.
        Rethrow();
        if (g_interrupted.load())
            throw ToolError("interrupted", kExitInterrupted);
        Finish();
        // Counted by the encoding thread; it can be read without a lock because that thread has
        // been joined.
        return m_encoded;
    }

private:
    // ---- input --------------------------------------------------------------

    void ChooseVideo() {
        const std::string& name = m_job.input;
        if (m_job.videoStream >= 0) {
            // Counts video streams only: in a file with audio, video, video, the number 1 selects
            // stream index 2. Cover pictures are counted here as well, since they are video
            // streams to FFmpeg.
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
                                    " video streams; there is no video stream " +
                                    std::to_string(m_job.videoStream),
                                kExitUsage);
        } else {
            m_video = av_find_best_stream(m_in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
            // A cover picture is no video to process.
            if (m_video >= 0 && (m_in->streams[m_video]->disposition & AV_DISPOSITION_ATTACHED_PIC))
                m_video = -1;
            // Runs only while m_video is negative, so it looks for the first real video when the
            // best stream is missing or a cover, and stops at the first hit.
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

    void OpenDecoder() {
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
        // Tells the decoder the unit of the packet times it is given.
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
    bool ReadPacket() {
        const int err = av_read_frame(m_in.get(), m_packet.get());
        // Tested before the error code, so that a read broken off by the interrupt is reported as
        // an interrupt and not as a bad input.
        if (g_interrupted.load())
            throw ToolError("interrupted", kExitInterrupted);
        if (err < 0 && err != AVERROR_EOF)
            throw ToolError("cannot read " + m_job.input + ": " + AvErrorText(err));
        if (const std::string why = m_demuxerErrors->First(); !why.empty())
            throw ToolError("cannot read " + m_job.input + ": it is truncated or damaged (" + why +
                            ")");
        // An end of file can also hide a failed read in the I/O layer, which keeps its error in
        // the context.
        if (err == AVERROR_EOF && m_in->pb && m_in->pb->error < 0)
            throw ToolError("cannot read " + m_job.input + ": " + AvErrorText(m_in->pb->error));
        return err != AVERROR_EOF;
    }

    // The next decoded frame at or after the start; null at the end. Other
    // streams' packets go to the output meanwhile (or wait for its header).
    FramePtr NextFrame() {
        FramePtr frame(Checked(av_frame_alloc(), "frame"));
        for (;;) {
            const int got = avcodec_receive_frame(m_dec.get(), frame.get());
            if (got == 0) {
                if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags)
                    throw ToolError("cannot decode " + m_job.input + ": the picture at " +
                                    TimeText(frame->best_effort_timestamp) + " is damaged");
                // Stamp refuses frames before the start time. They had to be decoded, as later
                // pictures may refer to them, and are now emptied so that the frame can be used
                // again.
                if (Stamp(*frame))
                    return frame;
                av_frame_unref(frame.get());
                continue;
            }
            if (got == AVERROR_EOF)
                return nullptr;
            if (got != AVERROR(EAGAIN))
                throw ToolError("cannot decode " + m_job.input + ": " + AvErrorText(got));
            // EAGAIN asks for input. Once the end has been signalled there is none to give and
            // Feed would return at once, so without this test the loop would never end.
            if (m_draining)
                throw ToolError("the decoder of " + m_job.input + " stalled");
            Feed();
        }
    }

    void Feed() {
        // Called after the decoder has asked for input. Reads on until one video packet has been
        // sent or the input ends, and passes the packets of other streams to OtherPacket on the
        // way.
        while (!m_draining) {
            if (!ReadPacket()) {
                m_draining = true;
                // A null packet starts draining: the decoder hands out the frames it still holds
                // and then reports the end, which NextFrame returns as null.
                avcodec_send_packet(m_dec.get(), nullptr);
                return;
            }
            if (m_packet->stream_index == m_video) {
                const int sent = avcodec_send_packet(m_dec.get(), m_packet.get());
                av_packet_unref(m_packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN))
                    throw ToolError("cannot decode " + m_job.input + ": " + AvErrorText(sent));
                return;
            }
            OtherPacket();
        }
    }

    void OtherPacket() {
        const int index = m_packet->stream_index;
        if (index < 0 || static_cast<unsigned>(index) >= m_in->nb_streams || !Kept(index) ||
            BeforeStart(*m_packet)) {
            av_packet_unref(m_packet.get());
            return;
        }
        // m_out is set in SetUpOutput, which needs the first decoded frame, so packets that come
        // before that frame have nowhere to go yet.
        if (!m_out) {
            // Before the header: held, a few packets at most in any sane file.
            if (m_early.size() > 4096)
                throw ToolError("cannot read " + m_job.input +
                                ": no video frame in the first 4096 packets");
            // The clone holds its own reference to the data, so m_packet can be emptied and used
            // for the next read.
            m_early.emplace_back(Checked(av_packet_clone(m_packet.get()), "packet"));
            av_packet_unref(m_packet.get());
            return;
        }
        // Rescales the times of m_packet in place and gives its data to the muxer; the unref below
        // also clears it when the stream was converted or dropped.
        WritePacket(*m_packet);
        av_packet_unref(m_packet.get());
    }

    std::string TimeText(std::int64_t pts) const {
        if (pts == AV_NOPTS_VALUE)
            return "an unknown time";
        char text[32];
        std::snprintf(text, sizeof text, "%.3f s", pts * av_q2d(m_in->streams[m_video]->time_base));
        return text;
    }

    bool BeforeStart(const AVPacket& p) const {
        // A packet without a time cannot be placed and is kept.
        if (m_start <= 0 || p.pts == AV_NOPTS_VALUE)
            return false;
        const AVStream* st = m_in->streams[p.stream_index];
        // A cover picture belongs to the whole file, not to a moment in it, so the start time does
        // not remove it.
        if (st->disposition & AV_DISPOSITION_ATTACHED_PIC)
            return false;
        // Judged by the packet's end, so one that reaches past the start is kept. With a start of
        // 2 s, a subtitle at 1.5 s lasting 1 s stays, and an audio packet from 1.90 to 1.92 s
        // goes.
        return av_rescale_q(p.pts + p.duration, st->time_base, kHundredNs) <= m_start;
    }

    // Whether stream `index` goes to the output; before the header, by its
    // kind alone.
    bool Kept(int index) const {
        // The streams' kinds are known only after SetUpOutput. A packet let through earlier by
        // Wanted alone is checked again in WritePacket, which ignores dropped streams.
        if (m_out && !m_streams.empty())
            return m_streams[index].kind == OutputStream::Kind::Copy ||
                   m_streams[index].kind == OutputStream::Kind::Subtitle;
        return Wanted(index);
    }

    // Whether the user wants stream `index` (-an, -sn, -dn).
    bool Wanted(int index) const {
        // Only these three kinds can be switched off; attachments and further video streams are
        // wanted whatever the options.
        const AVMediaType type = m_in->streams[index]->codecpar->codec_type;
        return !((type == AVMEDIA_TYPE_AUDIO && m_job.noAudio) ||
                 (type == AVMEDIA_TYPE_SUBTITLE && m_job.noSubtitles) ||
                 (type == AVMEDIA_TYPE_DATA && m_job.noData));
    }

    // False for a frame that starts before the start time.
    bool Stamp(AVFrame& f) {
        const AVRational tb = m_in->streams[m_video]->time_base;
        std::int64_t pts = f.best_effort_timestamp;
        // A frame without a time takes the one predicted from the frame before it.
        if (pts == AV_NOPTS_VALUE)
            pts = m_nextPts;
        f.pts = pts;
        std::int64_t duration = f.pkt_duration;
        if (duration <= 0)
            duration = m_frameTicks;
        // Updated for frames before the start too, so the prediction does not break there. The
        // minimum of 1 makes it move on: in a 1/1000 time base at 25 fps, a frame at 80 without a
        // duration predicts 120.
        m_nextPts = pts + std::max<std::int64_t>(duration, 1);
        return m_start <= 0 || av_rescale_q(pts, tb, kHundredNs) >= m_start;
    }

    FramePtr FirstFrame() {
        const AVStream* st = m_in->streams[m_video];
        AVRational rate = av_guess_frame_rate(m_in.get(), const_cast<AVStream*>(st), nullptr);
        if (rate.num <= 0 || rate.den <= 0)
            rate = AVRational{25, 1};
        m_rate = rate;
        // The length of one frame in the stream's ticks, for frames that carry no duration: 25 fps
        // in a 1/90000 time base gives 3600. It is at least 1, even where the time base is coarser
        // than the frame rate.
        m_frameTicks = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), st->time_base));
        return NextFrame();
    }

    // ---- output -------------------------------------------------------------

    void ChooseContainer() {
        if (!m_job.container.empty()) {
            m_ofmt = av_guess_format(m_job.container.c_str(), nullptr, nullptr);
            if (!m_ofmt)
                throw ToolError("unknown container format '" + m_job.container + "'", kExitUsage);
        } else {
            // Without a container option the output name decides, and a name that tells nothing
            // gives Matroska.
            m_ofmt = av_guess_format(nullptr, m_job.output.c_str(), nullptr);
            if (!m_ofmt)
                m_ofmt = av_guess_format("matroska", nullptr, nullptr);
        }
        m_codec = avcodec_find_encoder_by_name(m_job.codec.c_str());
        if (!m_codec || m_codec->type != AVMEDIA_TYPE_VIDEO)
            throw ToolError("unknown video encoder '" + m_job.codec + "'", kExitUsage);
        // Only 0 is a clear no. A negative answer means that the muxer does not know, and the
        // codec is then let through.
        if (avformat_query_codec(m_ofmt, m_codec->id, FF_COMPLIANCE_NORMAL) == 0)
            throw ToolError(std::string("the ") + m_ofmt->name + " container cannot hold " +
                                m_job.codec + " video; choose another --codec or --format",
                            kExitUsage);
    }

    void Notice(const std::string& text) {
        if (m_job.notices)
            std::fprintf(m_job.notices, "lumisect: %s\n", text.c_str());
    }

    // The pixel format the effect works in, and the encoder's.
    void ChooseFormats(const AVFrame& first) {
        const int decoded = first.format;
        m_workFormat = CarriedExactly(decoded) ? decoded : NearestCarried(decoded);
        if (m_workFormat != decoded)
            Notice("converting " + PixelFormatName(decoded) + " to " +
                   PixelFormatName(m_workFormat) +
                   " (the effect carries only 8-bit Y'CbCr exactly)");
        // An encoder that publishes no list of formats gets the work format as it is, and opening
        // it decides.
        m_encodeFormat = m_workFormat;
        // A full-range J format that the encoder does not list can go in under its plain name:
        // yuvj420p as yuv420p, with the range carried by the tag.
        if (m_codec->pix_fmts && !Takes(m_workFormat) && Takes(PlainTwin(m_workFormat)))
            m_encodeFormat = PlainTwin(m_workFormat);
        else if (m_codec->pix_fmts) {
            if (!Takes(m_workFormat)) {
                const bool alpha = (Descriptor(m_workFormat)->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
                // The alpha flag tells the search that losing transparency counts as a loss.
                m_encodeFormat = avcodec_find_best_pix_fmt_of_list(
                    m_codec->pix_fmts, static_cast<AVPixelFormat>(m_workFormat), alpha, nullptr);
                Notice("converting " + PixelFormatName(m_workFormat) + " to " +
                       PixelFormatName(m_encodeFormat) + " for the " + m_job.codec +
                       " encoder, which does not take " + PixelFormatName(m_workFormat));
            }
        }
    }

    bool Takes(int format) const {
        for (const AVPixelFormat* p = m_codec->pix_fmts; p && *p != AV_PIX_FMT_NONE; ++p)
            if (*p == format)
                return true;
        return false;
    }

    void SetUpOutput(const AVFrame& first) {
        const AVStream* ist = m_in->streams[m_video];
        m_width = first.width;
        m_height = first.height;
        m_decodedFormat = first.format;
        // The order matters: the formats decide which converters are needed, and the encoder is
        // opened with m_encodeFormat.
        ChooseFormats(first);
        if (first.format != m_workFormat)
            m_toWork.emplace(m_width, m_height, first.format, m_width, m_height, m_workFormat,
                             first);
        // True only when the work format is a J format and goes in under its twin, as PlainTwin
        // gives no real format for others. No converter is built then; EffectLoop changes the
        // label.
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
        av_dict_copy(&m_out->metadata, m_in->metadata, 0);
        CopyChapters();

        m_streams.resize(m_in->nb_streams);
        // One entry per input stream, whether kept or not. Streams left out get no output stream,
        // so output indices can be lower than input indices, and packets take theirs from the
        // entry's `st`.
        for (unsigned i = 0; i < m_in->nb_streams; ++i) {
            if (static_cast<int>(i) == m_video)
                OpenEncoder(first, *ist);
            else
                AddOtherStream(static_cast<int>(i));
        }

        // Created only after every stream and the encoder have been accepted, so a refusal comes
        // before there is an output file.
        m_pending.emplace(m_job.output);
        m_fd = m_pending->Fd();
        m_out->pb = OpenFdOutput(&m_fd);
        // The muxer may replace the streams' time bases here. Packets are therefore rescaled to
        // `st->time_base` when they are written, not to the value asked for.
        err = avformat_write_header(m_out.get(), nullptr);
        if (err < 0)
            throw ToolError("cannot write " + m_job.output + ": " + AvErrorText(err));

        REFERENCE_TIME duration = av_rescale_q(1, av_inv_q(m_rate), kHundredNs);
        m_effect.Prepare(m_width, m_height, duration);
        // The total serves only the progress display and stays -1 when unknown. The container's
        // frame count comes first, then duration times rate: 10 s at 25 fps is 250, a start at 4 s
        // leaves 150, and a limit of 100 frames makes it 100.
        if (ist->nb_frames > 0)
            m_total = ist->nb_frames;
        else if (m_in->duration > 0)
            m_total = av_rescale_q(m_in->duration, AV_TIME_BASE_Q, av_inv_q(m_rate));
        if (m_total > 0 && m_job.start > 0)
            m_total =
                std::max<std::int64_t>(0, m_total - std::llround(m_job.start * av_q2d(m_rate)));
        if (m_job.frames >= 0 && (m_total < 0 || m_total > m_job.frames))
            m_total = m_job.frames;
    }

    void CopyChapters() {
        for (unsigned i = 0; i < m_in->nb_chapters; ++i) {
            const AVChapter* in = m_in->chapters[i];
            // Allocated with FFmpeg's own function because the output context frees its chapters
            // itself.
            auto* out = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
            if (!out)
                throw ToolError("out of memory: chapter");
            out->id = in->id;
            out->time_base = in->time_base;
            out->start = in->start;
            out->end = in->end;
            av_dict_copy(&out->metadata, in->metadata, 0);
            // On failure this variant leaves the array as it was and does not own the new chapter,
            // so the chapter is freed here by hand.
            if (av_dynarray_add_nofree(&m_out->chapters,
                                       reinterpret_cast<int*>(&m_out->nb_chapters), out) < 0) {
                av_dict_free(&out->metadata);
                av_free(out);
                throw ToolError("out of memory: chapter");
            }
        }
    }

    AVStream* NewStream(const AVStream& in) {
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
            // The new stream owns this block and the input keeps its own, so the bytes are copied.
            std::uint8_t* data = av_stream_new_side_data(st, sd.type, sd.size);
            if (!data)
                throw ToolError("out of memory: side data");
            std::memcpy(data, sd.data, sd.size);
        }
        return st;
    }

    void AddOtherStream(int index) {
        const AVStream* in = m_in->streams[index];
        OutputStream& o = m_streams[index];
        const AVMediaType type = in->codecpar->codec_type;
        if (!Wanted(index))
            return; // left out on request
        const AVCodecID id = in->codecpar->codec_id;
        // 1 means yes, 0 no and a negative number unknown. Only 0 leads to conversion or leaving
        // out; an unknown codec is tried as a copy.
        int holds =
            id == AV_CODEC_ID_NONE ? 0 : avformat_query_codec(m_ofmt, id, FF_COMPLIANCE_NORMAL);
        // Matroska keeps cover pictures of the common image kinds as attachments.
        const bool matroska = std::strstr(m_ofmt->name, "matroska") != nullptr;
        if ((in->disposition & AV_DISPOSITION_ATTACHED_PIC) && matroska)
            for (const AVCodecID image : {AV_CODEC_ID_MJPEG, AV_CODEC_ID_PNG, AV_CODEC_ID_BMP,
                                          AV_CODEC_ID_GIF, AV_CODEC_ID_TIFF, AV_CODEC_ID_WEBP})
                holds = holds || id == image;
        // Matroska keeps attachments (fonts) of any kind.
        if (type == AVMEDIA_TYPE_ATTACHMENT)
            holds =
                std::strstr(m_ofmt->name, "matroska") || std::strstr(m_ofmt->name, "webm") ? 1 : 0;
        // Only text can be turned into another text format. If no conversion can be set up, the
        // stream falls through to the notice below.
        if (holds == 0 && type == AVMEDIA_TYPE_SUBTITLE && IsTextSubtitle(id)) {
            if (ConvertSubtitles(index))
                return;
        }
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
        // 0 lets the muxer choose its own tag. That also happens when the output format has no tag
        // table to compare with.
        if (tag && (!m_ofmt->codec_tag || av_codec_get_id(m_ofmt->codec_tag, tag) != id))
            o.st->codecpar->codec_tag = 0;
    }

    static bool IsTextSubtitle(AVCodecID id) {
        // Bitmap subtitles, such as those of DVDs, lack this property.
        const AVCodecDescriptor* d = avcodec_descriptor_get(id);
        return d && (d->props & AV_CODEC_PROP_TEXT_SUB);
    }

    bool ConvertSubtitles(int index) {
        const AVStream* in = m_in->streams[index];
        // The container's own text format, or the first text format it holds.
        AVCodecID target = m_ofmt->subtitle_codec;
        // Tried in this order, and only while no target is set, so the container's default format
        // wins when it has one.
        for (const AVCodecID id :
             {AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_ASS, AV_CODEC_ID_SUBRIP, AV_CODEC_ID_WEBVTT})
            if (target == AV_CODEC_ID_NONE &&
                avformat_query_codec(m_ofmt, id, FF_COMPLIANCE_NORMAL) == 1)
                target = id;
        const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
        const AVCodec* encoder =
            target == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(target);
        // The container's default may be a bitmap format, so the target is tested as well.
        // Returning false leaves the entry at Drop and the report to the caller.
        if (!decoder || !encoder || !IsTextSubtitle(target))
            return false;
        auto conv = std::make_unique<SubtitleConversion>();
        conv->decoder.reset(Checked(avcodec_alloc_context3(decoder), "decoder"));
        if (avcodec_parameters_to_context(conv->decoder.get(), in->codecpar) < 0)
            return false;
        conv->decoder->pkt_timebase = in->time_base;
        if (avcodec_open2(conv->decoder.get(), decoder, nullptr) < 0)
            return false;
        conv->encoder.reset(Checked(avcodec_alloc_context3(encoder), "encoder"));
        conv->encoder->time_base = in->time_base;
        // Text decoders may supply a header with script details and styles, which the encoder
        // needs in order to open. The copy has one zero byte more than its size, so it also ends
        // as a C string.
        if (const int size = conv->decoder->subtitle_header_size;
            size > 0 && conv->decoder->subtitle_header) {
            conv->encoder->subtitle_header = static_cast<std::uint8_t*>(av_mallocz(size + 1));
            if (!conv->encoder->subtitle_header)
                throw ToolError("out of memory: subtitle header");
            std::memcpy(conv->encoder->subtitle_header, conv->decoder->subtitle_header, size);
            conv->encoder->subtitle_header_size = size;
        }
        if (avcodec_open2(conv->encoder.get(), encoder, nullptr) < 0)
            return false;
        // The entry is filled only once both codecs are open, so none of the false returns above
        // leaves a half-made stream in the output.
        OutputStream& o = m_streams[index];
        o.kind = OutputStream::Kind::Subtitle;
        o.st = NewStream(*in);
        if (avcodec_parameters_from_context(o.st->codecpar, conv->encoder.get()) < 0)
            throw ToolError("out of memory: stream parameters");
        o.subtitle = std::move(conv);
        Notice("converting " + StreamName(in) + " to " + avcodec_get_name(target) + " for the " +
               std::string(m_ofmt->name) + " container");
        return true;
    }

    // The encoder for the processed stream: the input's size, pixel format
    // (as far as it takes it), aspect ratio, colour tags, field order, rate.
    void OpenEncoder(const AVFrame& first, const AVStream& in) {
        const AVCodecParameters& par = *in.codecpar;
        AVRational sar = av_guess_sample_aspect_ratio(m_in.get(), const_cast<AVStream*>(&in),
                                                      const_cast<AVFrame*>(&first));
        // 0:1 is FFmpeg's way of saying that the aspect ratio is unknown.
        if (sar.num <= 0 || sar.den <= 0)
            sar = AVRational{0, 1};
        const bool converted = IsRgbLike(first.format) && !IsRgbLike(m_encodeFormat);
        const PictureTags frameTags = TagsOf(first), streamTags = TagsOf(par);
        int ffv1Slices = 0;
        // Fills a fresh context for each attempt, as openOnce allocates a new one every time;
        // nothing set by a failed attempt carries over.
        const auto configure = [&](AVCodecContext& enc, AVRational timeBase) {
            enc.width = m_width;
            enc.height = m_height;
            enc.pix_fmt = static_cast<AVPixelFormat>(m_encodeFormat);
            enc.time_base = timeBase;
            enc.framerate = m_rate;
            enc.sample_aspect_ratio = sar;
            if (converted) {
                enc.color_range = AVCOL_RANGE_MPEG;
                enc.colorspace = AVCOL_SPC_SMPTE170M;
            } else {
                // When a J format goes in under its plain name, the range must say full, or
                // players would stretch the unchanged samples as limited range.
                enc.color_range =
                    m_encodeFormat == PlainTwin(first.format) ? AVCOL_RANGE_JPEG : frameTags.range;
                enc.colorspace = frameTags.matrix;
            }
            enc.color_primaries = frameTags.primaries;
            enc.color_trc = frameTags.transfer;
            // The position of the chroma samples comes from the picture, and from the container
            // only when the picture does not say.
            enc.chroma_sample_location =
                frameTags.chroma != AVCHROMA_LOC_UNSPECIFIED ? frameTags.chroma : streamTags.chroma;
            enc.field_order = streamTags.fieldOrder;
            // Encoders that can code fields (libx264, mpeg2) do so only when
            // asked; otherwise they code frames and report them progressive.
            if (streamTags.fieldOrder != AV_FIELD_UNKNOWN &&
                streamTags.fieldOrder != AV_FIELD_PROGRESSIVE)
                enc.flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
            enc.thread_count = m_threads;
            enc.thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
            // Such containers keep the codec headers once for the whole stream, so the encoder
            // must supply them apart from the packets.
            if (m_ofmt->flags & AVFMT_GLOBALHEADER)
                enc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            if (m_codec->id == AV_CODEC_ID_FFV1 && ffv1Slices > 0) {
                // Version 3 with slices: each slice is coded on a thread of its own.
                enc.level = 3;
                enc.slices = ffv1Slices;
                // At least as many threads as slices, even when fewer were asked for.
                enc.thread_count = std::max(m_threads, enc.slices);
            } else if (m_codec->id == AV_CODEC_ID_FFV1) {
                // No slices left to try selects version 1, which codes each picture as one piece.
                enc.level = 1;
            }
        };
        const auto openOnce = [&](AVRational timeBase) {
            m_enc.reset(Checked(avcodec_alloc_context3(m_codec), "encoder"));
            configure(*m_enc, timeBase);
            return avcodec_open2(m_enc.get(), m_codec, nullptr);
        };
        // A picture too small for the slices asked for takes fewer, down to
        // one; and version 1, which has none, where even one does not fit.
        const auto open = [&](AVRational timeBase) {
            if (m_codec->id != AV_CODEC_ID_FFV1)
                return openOnce(timeBase);
            // ENOSYS is the answer taken to mean that the split does not fit, and the next choice
            // is tried. Anything else ends the search, success included.
            int err = AVERROR(ENOSYS);
            for (const int n : Ffv1SliceChoices()) {
                ffv1Slices = n;
                err = openOnce(timeBase);
                if (err != AVERROR(ENOSYS))
                    return err;
            }
            return err;
        };
        // Most encoders of subsampled chroma need whole chroma samples and
        // would crop an odd line or column away silently; these code any size.
        const AVPixFmtDescriptor* d = Descriptor(m_encodeFormat);
        // A width of 1919 is odd for yuv420p but not for yuv444p, whose shifts are 0. The height
        // is tested on its own, so yuv422p may have an odd one.
        const bool odd = (d->log2_chroma_w > 0 && m_width % 2 != 0) ||
                         (d->log2_chroma_h > 0 && m_height % 2 != 0);
        if (odd && m_codec->id != AV_CODEC_ID_FFV1 && m_codec->id != AV_CODEC_ID_RAWVIDEO)
            throw ToolError(EncoderRefusal(AVERROR(EINVAL)));
        // The input's time base keeps its stamps exact; some encoders take
        // only a frame-rate tick, and then the stamps are rescaled to it.
        int err = open(in.time_base);
        // The second attempt uses one tick per frame, at the nearest rate the encoder lists if it
        // has a list. It is skipped when that tick equals the time base already refused.
        if (err < 0) {
            AVRational rate = m_rate;
            if (m_codec->supported_framerates)
                rate = m_codec->supported_framerates[av_find_nearest_q_idx(
                    rate, m_codec->supported_framerates)];
            if (av_cmp_q(av_inv_q(rate), in.time_base) != 0)
                err = open(av_inv_q(rate));
        }
        if (err < 0)
            throw ToolError(EncoderRefusal(err));
        OutputStream& o = m_streams[in.index];
        o.kind = OutputStream::Kind::Video;
        o.st = NewStream(in);
        // NewStream copied this entry from the input, where it names the encoder of the input's
        // stream.
        av_dict_set(&o.st->metadata, "encoder", nullptr, 0);
        if (avcodec_parameters_from_context(o.st->codecpar, m_enc.get()) < 0)
            throw ToolError("out of memory: stream parameters");
        // A proposal to the muxer, which may change it when the header is written.
        o.st->time_base = m_enc->time_base;
        o.st->avg_frame_rate = m_rate;
        o.st->sample_aspect_ratio = sar;
        m_videoOut = o.st;
        // HDR metadata that came only inside the coded pictures goes to the
        // container, since most encoders do not carry it in their own stream.
        for (const AVFrameSideDataType type :
             {AV_FRAME_DATA_MASTERING_DISPLAY_METADATA, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL}) {
            const AVPacketSideDataType packetType = type == AV_FRAME_DATA_CONTENT_LIGHT_LEVEL
                                                        ? AV_PKT_DATA_CONTENT_LIGHT_LEVEL
                                                        : AV_PKT_DATA_MASTERING_DISPLAY_METADATA;
            const AVFrameSideData* sd = av_frame_get_side_data(&first, type);
            // A value from the input container was already copied by NewStream and takes
            // precedence over the one in the frame.
            if (!sd || av_stream_get_side_data(o.st, packetType, nullptr))
                continue;
            std::uint8_t* data = av_stream_new_side_data(o.st, packetType, sd->size);
            if (!data)
                throw ToolError("out of memory: side data");
            std::memcpy(data, sd->data, sd->size);
        }
        // FFmpeg's Matroska writer has no field for a display matrix.
        if (av_stream_get_side_data(&in, AV_PKT_DATA_DISPLAYMATRIX, nullptr) &&
            std::strstr(m_ofmt->name, "matroska"))
            Notice("the rotation of " + StreamName(&in) + " is left out: the " +
                   std::string(m_ofmt->name) + " writer cannot store it (MP4 can)");
    }

    // Slice counts to try, the one for the thread count first, then fewer as
    // far as the picture has the columns and lines for them; 0 is version 1.
    std::vector<int> Ffv1SliceChoices() const {
        struct Grid {
            int columns, rows;
        };
        static constexpr Grid kGrids[] = {{6, 4}, {4, 4}, {4, 3}, {3, 3}, {3, 2}, {2, 2}, {1, 1}};
        int preferred = 24;
        // Picks the smallest listed count that covers the threads: 8 threads give 9. Above 24
        // threads it stays at 24.
        for (int n : {4, 6, 9, 12, 16, 24})
            if (n >= m_threads) {
                preferred = n;
                break;
            }
        // Version 3 loses the samples of a slice one line or column wide;
        // version 1, which has no slices, keeps them.
        const AVPixFmtDescriptor* d = Descriptor(m_encodeFormat);
        const int shiftW = d ? d->log2_chroma_w : 0, shiftH = d ? d->log2_chroma_h : 0;
        // The encoder also refuses a split whose last slice starts on a
        // whole chroma sample of a picture that ends inside one.
        const auto fits = [](int size, int count, int shift) {
            const int unit = 1 << shift;
            const int lastStart =
                static_cast<int>(static_cast<std::int64_t>(size) * (count - 1) / count);
            // Each slice needs at least two lines or columns, and there must be a chroma sample
            // for each slice.
            return count * 2 <= size && count <= (size >> shift) &&
                   !(size % unit != 0 && (size - lastStart) % unit == 0);
        };
        std::vector<int> choices;
        // The grids run from 24 slices down to 1, so the choices come out in falling order: 8
        // threads and a large picture give 9, 6, 4, 1 and then 0.
        for (const Grid& g : kGrids)
            if (g.columns * g.rows <= preferred && fits(m_width, g.columns, shiftW) &&
                fits(m_height, g.rows, shiftH))
                choices.push_back(g.columns * g.rows);
        choices.push_back(0);
        return choices;
    }

    std::string EncoderRefusal(int err) const {
        const AVPixFmtDescriptor* d = Descriptor(m_encodeFormat);
        const bool oddW = m_width % 2 != 0, oddH = m_height % 2 != 0;
        const bool subW = d && d->log2_chroma_w > 0, subH = d && d->log2_chroma_h > 0;
        std::string text = "the " + m_job.codec + " encoder cannot take " +
                           Size(m_width, m_height) + " " + PixelFormatName(m_encodeFormat);
        // Names the direction at fault: 1919x1080 in yuv420p needs an even width, 1919x1079 an
        // even width and height. Other refusals get FFmpeg's own text.
        if (((oddW && subW) || (oddH && subH)) && m_codec->id != AV_CODEC_ID_FFV1)
            return text + ": its subsampled chroma needs an even " +
                   (oddW && subW ? (oddH && subH ? "width and height" : "width") : "height") +
                   "; --codec ffv1 takes this size";
        return text + ": " + AvErrorText(err);
    }

    // ---- stages -------------------------------------------------------------

    template <typename F> void Guard(F&& body) {
        // An exception that leaves a thread's function ends the whole program, so it is caught and
        // kept for Rethrow. Only the first is kept, as later ones tend to follow from it.
        try {
            body();
        } catch (...) {
            {
                std::lock_guard lock(m_failMutex);
                if (!m_failure)
                    m_failure = std::current_exception();
            }
            // Comes after the failure is stored: a stage that is woken by the aborted queue then
            // finds Failed() true, and the encoder is not flushed as if at a normal end.
            Abort();
        }
    }

    bool Failed() {
        std::lock_guard lock(m_failMutex);
        return m_failure != nullptr;
    }

    void Rethrow() {
        std::lock_guard lock(m_failMutex);
        if (m_failure)
            std::rethrow_exception(m_failure);
    }

    void Abort() {
        // Both queues, because the effect stage takes from one and gives to the other and may be
        // waiting at either.
        m_decoded.Abort();
        m_processed.Abort();
    }

    void JoinStages() {
        // The test allows a second call from the destructor, and a call before the stages were
        // started.
        if (m_effectStage.joinable())
            m_effectStage.join();
        if (m_encodeStage.joinable())
            m_encodeStage.join();
    }

    // Hands one decoded frame on; false when no more are wanted.
    bool Deliver(FramePtr f) {
        // Blocks while the queue is full, which holds the decoder back to the speed of the slower
        // stages. False here means that a stage has failed.
        if (!m_decoded.Push(std::move(f)))
            return false;
        ++m_delivered;
        // Tested after the push, so with a limit of 100 the hundredth frame is handed on and the
        // result tells the caller to stop.
        return (m_job.frames < 0 || m_delivered < m_job.frames) && !g_interrupted.load();
    }

    void EffectLoop() {
        // True from the start when no picture is wanted, so one flag covers both "not wanted" and
        // "already taken".
        bool pictureTaken = !m_effect.WantsPicture();
        std::int64_t done = 0;
        while (FramePtr f = m_decoded.Pop()) {
            // Leaves the loop for the Finish below, so the encoding stage ends too and Run can
            // report the interrupt.
            if (g_interrupted.load())
                break;
            if (f->width == m_width && f->height == m_height && f->format == m_decodedFormat) {
                if (m_toWork)
                    f = m_toWork->Convert(*f);
            } else {
                // The stream changes its picture: the output keeps the first one's.
                const std::tuple shape{f->width, f->height, f->format};
                // The converter is kept while the new shape lasts and rebuilt only at the next
                // change, so the notice appears once per change.
                if (!m_reshape || m_reshapeFrom != shape) {
                    Notice("the picture changes to " + Size(f->width, f->height) + " " +
                           PixelFormatName(f->format) + " in the stream; scaling it to " +
                           Size(m_width, m_height) + " " + PixelFormatName(m_workFormat));
                    m_reshape.emplace(f->width, f->height, f->format, m_width, m_height,
                                      m_workFormat, *f);
                    m_reshapeFrom = shape;
                }
                f = m_reshape->Convert(*f);
            }
            // The clone shares its buffers with the frame. Its pixels stay as they were, because
            // ApplyEffect writes to a new plane or, for packed luma, first makes the frame
            // writable, and the shared reference then forces a copy.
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
            // False means the queue was aborted, so there is no one left to tell about the end.
            if (!m_processed.Push(std::move(out)))
                return;
            m_effect.Progress(++done, m_total);
        }
        m_processed.Finish();
    }

    // The luma goes through the effect into a plane of its own; the chroma
    // (and alpha) planes stay the decoded frame's, shared, not copied.
    FramePtr ApplyEffect(FramePtr f) {
        const AVComponentDescriptor& y = Descriptor(f->format)->comp[0];
        const AVRational tb = m_in->streams[m_video]->time_base;
        const REFERENCE_TIME start = av_rescale_q(f->pts, tb, kHundredNs);
        // A plane that shares a buffer with the others is replaced all the
        // same: the frame keeps that buffer for them.
        int slot = -1;
        // Looks for a free buffer reference, and only where luma samples lie next to each other. A
        // yuv420p frame with one buffer per plane has slots 0 to 2 taken and gets 3.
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
            // Source and destination are the same memory here, with the distance between samples
            // as the last value, so the bytes between the luma samples are passed over.
            m_effect.Process({base, f->linesize[y.plane], base, f->linesize[y.plane], y.step},
                             start);
            return f;
        }
        // Laid out as FFmpeg lays out its own pictures (aligned lines, the
        // height rounded up to 32 lines, padding after): encoders and the
        // converter read past the end of a line.
        const int stride = FFALIGN(m_width, 64);
        // A 1918 x 1080 picture gets lines of 1920 bytes and 1088 of them, 2,088,960 bytes before
        // the padding.
        AVBufferRef* plane =
            av_buffer_pool_get(LumaPool(static_cast<std::size_t>(stride) * FFALIGN(m_height, 32)));
        if (!plane)
            throw ToolError("out of memory: frame");
        FramePtr out(Checked(av_frame_clone(f.get()), "frame"));
        m_effect.Process(
            {f->data[y.plane] + y.offset, f->linesize[y.plane], plane->data, stride, 1}, start);
        // The frame now owns the pool's buffer, which goes back to the pool when the last
        // reference to it is dropped. The old luma buffer stays referenced in its own slot, and
        // only the data pointer moves to the new plane.
        out->buf[slot] = plane;
        out->data[y.plane] = plane->data;
        out->linesize[y.plane] = stride;
        return out;
    }

    AVBufferPool* LumaPool(std::size_t size) {
        // The size follows from the output picture, which is fixed, so one pool serves the whole
        // run and its buffers are used again instead of allocated per frame.
        if (!m_pool || m_poolSize != size) {
            av_buffer_pool_uninit(&m_pool);
            m_pool = av_buffer_pool_init(size + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
            m_poolSize = size;
        }
        return m_pool;
    }

    void TakePicture(const AVFrame& before, const AVFrame& after) {
        const int w = PreviewWidth(m_width);
        // From a width of 2 on, source and target are equally wide, so columns are taken one to
        // one and not scaled. A single column is scaled to the preview's width.
        const int srcW = m_width >= 2 ? w : m_width;
        // Packed as the effect's pictures are, copied out of FFmpeg's own.
        std::vector<std::uint8_t> yuy2[2];
        const AVFrame* frames[2] = {&before, &after};
        for (int i = 0; i < 2; ++i) {
            SwsPtr sws(sws_getContext(srcW, m_height, static_cast<AVPixelFormat>(frames[i]->format),
                                      w, m_height, AV_PIX_FMT_YUYV422, SWS_BICUBIC, nullptr,
                                      nullptr, nullptr));
            if (!sws)
                throw ToolError("cannot convert " + PixelFormatName(frames[i]->format) +
                                " for the preview");
            const FramePtr picture = MakePicture(AV_PIX_FMT_YUYV422, w, m_height);
            sws_scale(sws.get(), frames[i]->data, frames[i]->linesize, 0, m_height, picture->data,
                      picture->linesize);
            // Two bytes a pixel and no padding between lines, the layout that the effect's Picture
            // call receives.
            yuy2[i].resize(static_cast<std::size_t>(w) * 2 * m_height);
            CopyOutOfPicture(*picture, yuy2[i].data());
        }
        m_effect.Picture(yuy2[0].data(), yuy2[1].data());
    }

    void EncodeLoop() {
        FramePtr f;
        while ((f = m_processed.Pop())) {
            // Moves the time from the input's unit to the encoder's, which may be coarser. In
            // ticks of 1/25 s, stamps of 0, 10 and 40 ms become 0, 0 and 1, and the step below
            // sends them out as 0, 1 and 2.
            std::int64_t pts =
                av_rescale_q(f->pts, m_in->streams[m_video]->time_base, m_enc->time_base);
            // Encoders refuse a time that does not move forward.
            if (m_havePts && pts <= m_lastPts)
                pts = m_lastPts + 1;
            m_havePts = true;
            m_lastPts = pts;
            f->pts = pts;
            // The decoder leaves the type of the input's picture here, and an encoder would take
            // it as an order to code the same type.
            f->pict_type = AV_PICTURE_TYPE_NONE;
            // Pictures whose decoder leaves them unmarked take the stream's
            // field order, which field-coding encoders follow per picture.
            if (const AVFieldOrder order = m_enc->field_order; !f->interlaced_frame &&
                                                               order != AV_FIELD_UNKNOWN &&
                                                               order != AV_FIELD_PROGRESSIVE) {
                f->interlaced_frame = 1;
                f->top_field_first = order == AV_FIELD_TT || order == AV_FIELD_TB;
            }
            Encode(f.get());
            ++m_encoded;
        }
        // A null frame makes the encoder give out the pictures it still holds. After a failure or
        // an interrupt the output is not kept, so this is left out.
        if (!Failed() && !g_interrupted.load())
            Encode(nullptr);
    }

    void Encode(AVFrame* frame) {
        int err = avcodec_send_frame(m_enc.get(), frame);
        if (err < 0)
            throw ToolError("cannot encode: " + AvErrorText(err));
        PacketPtr packet(Checked(av_packet_alloc(), "packet"));
        // One frame may give no packet or several, as encoders look ahead and reorder. The loop
        // ends when the encoder wants more input, or after the flush when it is empty.
        for (;;) {
            err = avcodec_receive_packet(m_enc.get(), packet.get());
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
                return;
            if (err < 0)
                throw ToolError("cannot encode: " + AvErrorText(err));
            // The muxer may have changed the stream's time base: a time of 3 in units of 1/25
            // becomes 1536 in units of 1/12800.
            av_packet_rescale_ts(packet.get(), m_enc->time_base, m_videoOut->time_base);
            packet->stream_index = m_videoOut->index;
            // The muxer takes over the packet's data and leaves the packet blank, ready for the
            // next one.
            Mux(*packet);
        }
    }

    // Copied and converted packets, from the reading thread.
    void WritePacket(AVPacket& p) {
        OutputStream& o = m_streams[p.stream_index];
        const AVStream* in = m_in->streams[p.stream_index];
        // A stream marked Drop matches neither branch, which is how packets held before the header
        // are passed over when the container could not take their stream.
        if (o.kind == OutputStream::Kind::Copy) {
            av_packet_rescale_ts(&p, in->time_base, o.st->time_base);
            p.stream_index = o.st->index;
            // The byte position belongs to the input file and means nothing in the output.
            p.pos = -1;
            Mux(p);
        } else if (o.kind == OutputStream::Kind::Subtitle) {
            ConvertSubtitle(o, *in, p);
        }
    }

    void ConvertSubtitle(OutputStream& o, const AVStream& in, AVPacket& p) {
        AVSubtitle sub{};
        int got = 0;
        if (avcodec_decode_subtitle2(o.subtitle->decoder.get(), &sub, &got, &p) < 0 || !got)
            return; // a cue that does not decode is left out, as a player would
        std::vector<std::uint8_t> buffer(1 << 16);
        const int size = avcodec_encode_subtitle(o.subtitle->encoder.get(), buffer.data(),
                                                 static_cast<int>(buffer.size()), &sub);
        // Read before the free below, which also clears the structure.
        const std::int64_t shown = sub.end_display_time;
        avsubtitle_free(&sub);
        // A cue that gives no text, or that fails to encode, is left out as well; the run goes on.
        if (size <= 0)
            return;
        PacketPtr out(Checked(av_packet_alloc(), "packet"));
        if (av_new_packet(out.get(), size) < 0)
            throw ToolError("out of memory: packet");
        std::memcpy(out->data, buffer.data(), static_cast<std::size_t>(size));
        out->pts = p.pts;
        // Subtitles are not reordered, so the decoding time equals the time of display.
        out->dts = p.pts;
        // The packet's own duration comes first; otherwise the decoder's end time is used, which
        // is in milliseconds.
        out->duration =
            p.duration > 0 ? p.duration : av_rescale_q(shown, AVRational{1, 1000}, in.time_base);
        av_packet_rescale_ts(out.get(), in.time_base, o.st->time_base);
        out->stream_index = o.st->index;
        Mux(*out);
    }

    void Mux(AVPacket& p) {
        // Called by the reading thread for the other streams and by the encoding thread for the
        // video, while the output context allows one caller at a time. FFmpeg holds packets back
        // as needed to interleave the streams by time.
        std::lock_guard lock(m_muxMutex);
        const int err = av_interleaved_write_frame(m_out.get(), &p);
        if (err < 0)
            throw ToolError("cannot write " + m_job.output + ": " + AvErrorText(err));
    }

    void Finish() {
        // The rest of the other streams, up to the end (or the last frame asked for).
        if (m_job.frames < 0 || m_delivered < m_job.frames) {
            while (ReadPacket()) {
                if (m_packet->stream_index == m_video)
                    av_packet_unref(m_packet.get());
                else
                    OtherPacket();
            }
        }
        std::lock_guard lock(m_muxMutex);
        int err = av_write_trailer(m_out.get());
        if (err < 0)
            throw ToolError("cannot finish " + m_job.output + ": " + AvErrorText(err));
        // The last bytes may still sit in the buffer after the trailer, and a failed write shows
        // only in the context's error field. It is flushed, read and saved before the close, which
        // gives the context up.
        avio_flush(m_out->pb);
        err = m_out->pb->error;
        CloseFdOutput(&m_out->pb);
        if (err < 0)
            throw ToolError("cannot write " + m_job.output + ": " + AvErrorText(err));
        // Runs when the file is complete but not yet under its final name; an exception from here
        // still prevents the commit.
        m_effect.BeforeCommit();
        m_pending->Commit();
    }

    struct OutputFreer {
        void operator()(AVFormatContext* f) const { avformat_free_context(f); }
    };

    // Both are references, so the caller's objects must outlive this one.
    const MediaJob& m_job;
    LumaEffect& m_effect;
    std::optional<PendingFile> m_pending;
    int m_threads = 1;
    InputPtr m_in;
    // Declared after m_in and so destroyed before it, as it holds the address of that context.
    std::unique_ptr<DemuxerErrors> m_demuxerErrors;
    CodecPtr m_dec;
    PacketPtr m_packet;
    int m_video = -1;
    bool m_draining = false;
    std::int64_t m_start = 0;
    // The time expected for the next frame, in the video stream's ticks; used only for frames that
    // have none.
    std::int64_t m_nextPts = 0;
    std::int64_t m_frameTicks = 1;
    AVRational m_rate{25, 1};
    std::vector<PacketPtr> m_early;

    const AVOutputFormat* m_ofmt = nullptr;
    const AVCodec* m_codec = nullptr;
    std::unique_ptr<AVFormatContext, OutputFreer> m_out;
    int m_fd = -1;
    // Indexed by the input's stream numbers, not the output's.
    std::vector<OutputStream> m_streams;
    CodecPtr m_enc;
    AVStream* m_videoOut = nullptr;
    int m_width = 0, m_height = 0;
    int m_decodedFormat = AV_PIX_FMT_NONE;
    int m_workFormat = AV_PIX_FMT_NONE, m_encodeFormat = AV_PIX_FMT_NONE;
    std::optional<Converter> m_toWork, m_toEncoder, m_reshape;
    bool m_relabel = false; // a J format given to the encoder as its plain twin
    std::tuple<int, int, int> m_reshapeFrom{0, 0, 0};
    AVBufferPool* m_pool = nullptr;
    std::size_t m_poolSize = 0;
    std::int64_t m_total = -1;

    // Up to four decoded frames wait here and four processed ones in the next queue, which bounds
    // the memory whichever stage is slowest.
    FrameQueue m_decoded{4};
    FrameQueue m_processed{4};
    std::thread m_effectStage, m_encodeStage;
    std::mutex m_muxMutex;
    std::mutex m_failMutex;
    std::exception_ptr m_failure;
    // Counted by the reading thread, the next one by the encoding thread.
    std::int64_t m_delivered = 0;
    std::int64_t m_encoded = 0;
    bool m_havePts = false;
    std::int64_t m_lastPts = 0;
};

} // namespace

std::int64_t RunMediaJob(const MediaJob& job, LumaEffect& effect) {
    // Setup errors are thrown from this constructor, before any thread has started.
    Remuxer remuxer(job, effect);
    return remuxer.Run();
}

} // namespace lumisect::host
