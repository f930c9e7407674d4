// The encoder of the processed stream and the pixel formats on the way to it.
#include "lumisect/media/remuxer.h"

#include <algorithm>

namespace lumisect::host {

// The pixel format the effect works in, and the encoder's.
void Remuxer::ChooseFormats(const AVFrame& first) {
    const int decoded = first.format;
    m_workFormat = CarriedExactly(decoded) ? decoded : NearestCarried(decoded);
    if (m_workFormat != decoded)
        Notice("converting " + PixelFormatName(decoded) + " to " + PixelFormatName(m_workFormat) +
               " (the effect carries only 8-bit Y'CbCr exactly)");
    m_encodeFormat = m_workFormat;
    if (m_forPlaying)
        return ChooseFormatForPlaying();
    if (m_codec->pix_fmts && !Takes(m_workFormat) && Takes(PlainTwin(m_workFormat)))
        m_encodeFormat = PlainTwin(m_workFormat);
    else if (m_codec->pix_fmts) {
        if (!Takes(m_workFormat)) {
            const bool alpha = (Descriptor(m_workFormat)->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
            m_encodeFormat = avcodec_find_best_pix_fmt_of_list(
                m_codec->pix_fmts, static_cast<AVPixelFormat>(m_workFormat), alpha, nullptr);
            Notice("converting " + PixelFormatName(m_workFormat) + " to " +
                   PixelFormatName(m_encodeFormat) + " for the " + m_codecName +
                   " encoder, which does not take " + PixelFormatName(m_workFormat));
        }
    }
}

// What every player of the container plays: 4:2:0 8-bit, the range kept.
void Remuxer::ChooseFormatForPlaying() {
    const AVPixFmtDescriptor* d = Descriptor(m_workFormat);
    const bool plays = d->log2_chroma_w == 1 && d->log2_chroma_h == 1 && d->nb_components == 3 &&
                       d->comp[0].depth == 8 && Takes(m_workFormat); // nv12 as well
    if (m_workFormat == AV_PIX_FMT_YUVJ420P && !Takes(m_workFormat))
        m_encodeFormat = AV_PIX_FMT_YUV420P; // relabelled, full range kept
    else if (!plays && m_workFormat != AV_PIX_FMT_YUVJ420P) {
        m_encodeFormat = AV_PIX_FMT_YUV420P;
        Notice("converting " + PixelFormatName(m_workFormat) + " to yuv420p, which every player " +
               "of " + m_ofmt->name + " plays (--codec " + m_codecName + " keeps " +
               PixelFormatName(m_workFormat) + " where the encoder takes it)");
    }
}

bool Remuxer::Takes(int format) const {
    for (const AVPixelFormat* p = m_codec->pix_fmts; p && *p != AV_PIX_FMT_NONE; ++p)
        if (*p == format)
            return true;
    return false;
}

// Most encoders of subsampled chroma need whole chroma samples and would
// crop an odd line or column away silently; FFV1 and raw video code any
// size. False when the encoder cannot take the picture's.
bool Remuxer::ChooseEncodeSize() {
    const AVPixFmtDescriptor* d = Descriptor(m_encodeFormat);
    const bool odd =
        (d->log2_chroma_w > 0 && m_width % 2 != 0) || (d->log2_chroma_h > 0 && m_height % 2 != 0);
    m_encodeWidth = m_width;
    m_encodeHeight = m_height;
    if (odd && m_forPlaying) {
        // Padded with its own edge rather than cropped: every column and
        // line stays, and the file still plays everywhere.
        m_encodeWidth = m_width + (m_width & 1);
        m_encodeHeight = m_height + (m_height & 1);
        Notice("padding " + Size(m_width, m_height) + " to " + Size(m_encodeWidth, m_encodeHeight) +
               " with its edge pixels: " + m_codecName + " in " + m_ofmt->name +
               " needs an even size (--codec ffv1 into .mkv keeps " + Size(m_width, m_height) +
               ")");
    }
    return !odd || m_forPlaying || m_codec->id == AV_CODEC_ID_FFV1 ||
           m_codec->id == AV_CODEC_ID_RAWVIDEO;
}

// The encoder for the processed stream: the input's size, pixel format
// (as far as it takes it), aspect ratio, colour tags, field order, rate.
void Remuxer::OpenEncoder(const AVFrame& first, const AVStream& in) {
    AVRational sar = av_guess_sample_aspect_ratio(m_in.get(), const_cast<AVStream*>(&in),
                                                  const_cast<AVFrame*>(&first));
    if (sar.num <= 0 || sar.den <= 0)
        sar = AVRational{0, 1};
    if (!ChooseEncodeSize())
        throw ToolError(EncoderRefusal(AVERROR(EINVAL)));
    const int err = OpenInTimeBase(first, in, sar);
    if (err < 0)
        throw ToolError(EncoderRefusal(err));
    AddVideoStream(first, in, sar);
}

// The user's encoder settings, checked before any work: the encoder is
// opened once from the stream's own parameters, as its first frame will
// open it, and closed again. A stream that tells too little (no pixel
// format before decoding) is checked at its first frame instead, still
// before the output exists.
void Remuxer::CheckEncoderSettings() {
    if (m_job.encoder.Empty())
        return;
    const AVStream& in = *m_in->streams[m_video];
    const AVCodecParameters& par = *in.codecpar;
    if (par.format < 0 || par.width <= 0 || par.height <= 0)
        return;
    FramePtr probe(Checked(av_frame_alloc(), "frame"));
    probe->format = par.format;
    probe->width = par.width;
    probe->height = par.height;
    m_width = par.width;
    m_height = par.height;
    GuessRate();
    m_muted = true;
    ChooseFormats(*probe);
    const bool sized = ChooseEncodeSize();
    m_muted = false;
    if (!sized)
        return; // the first frame's open says why
    const int err = OpenInTimeBase(*probe, in, AVRational{0, 1});
    m_enc.reset();
    if (err < 0)
        throw ToolError(EncoderRefusal(err), kExitUsage);
}

void Remuxer::ConfigureEncoder(AVCodecContext& enc, const AVFrame& first, const AVStream& in,
                               AVRational timeBase, AVRational sar, int ffv1Slices) const {
    const bool converted = IsRgbLike(first.format) && !IsRgbLike(m_encodeFormat);
    const PictureTags frameTags = TagsOf(first), streamTags = TagsOf(*in.codecpar);
    enc.width = m_encodeWidth;
    enc.height = m_encodeHeight;
    enc.pix_fmt = static_cast<AVPixelFormat>(m_encodeFormat);
    enc.time_base = timeBase;
    enc.framerate = m_rate;
    enc.sample_aspect_ratio = sar;
    if (converted) {
        enc.color_range = AVCOL_RANGE_MPEG;
        enc.colorspace = AVCOL_SPC_SMPTE170M;
    } else {
        enc.color_range =
            m_encodeFormat == PlainTwin(first.format) ? AVCOL_RANGE_JPEG : frameTags.range;
        enc.colorspace = frameTags.matrix;
    }
    enc.color_primaries = frameTags.primaries;
    enc.color_trc = frameTags.transfer;
    enc.chroma_sample_location =
        frameTags.chroma != AVCHROMA_LOC_UNSPECIFIED ? frameTags.chroma : streamTags.chroma;
    enc.field_order = streamTags.fieldOrder;
    // Encoders that can code fields (libx264, mpeg2) do so only when
    // asked; otherwise they code frames and report them progressive.
    if (streamTags.fieldOrder != AV_FIELD_UNKNOWN && streamTags.fieldOrder != AV_FIELD_PROGRESSIVE)
        enc.flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    enc.thread_count = m_threads;
    enc.thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (m_ofmt->flags & AVFMT_GLOBALHEADER)
        enc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (m_codec->id == AV_CODEC_ID_FFV1 && ffv1Slices > 0) {
        // Version 3 with slices: each slice is coded on a thread of its own.
        enc.level = 3;
        enc.slices = ffv1Slices;
        enc.thread_count = std::max(m_threads, enc.slices);
    } else if (m_codec->id == AV_CODEC_ID_FFV1) {
        enc.level = 1;
    }
}

int Remuxer::OpenEncoderOnce(const AVFrame& first, const AVStream& in, AVRational timeBase,
                             AVRational sar, int ffv1Slices) {
    m_enc.reset(Checked(avcodec_alloc_context3(m_codec), "encoder"));
    ConfigureEncoder(*m_enc, first, in, timeBase, sar, ffv1Slices);
    return OpenVideoEncoder(*m_enc, *m_codec, m_job.codec.empty(), m_job.encoder, m_encoderWhy);
}

// A picture too small for the slices asked for takes fewer, down to one;
// and version 1, which has none, where even one does not fit.
int Remuxer::OpenWithFewerSlices(const AVFrame& first, const AVStream& in, AVRational timeBase,
                                 AVRational sar) {
    if (m_codec->id != AV_CODEC_ID_FFV1)
        return OpenEncoderOnce(first, in, timeBase, sar, 0);
    int err = AVERROR(ENOSYS);
    for (const int n : Ffv1SliceChoices()) {
        err = OpenEncoderOnce(first, in, timeBase, sar, n);
        if (err != AVERROR(ENOSYS))
            return err;
    }
    return err;
}

// The input's time base keeps its stamps exact; some encoders take only a
// frame-rate tick, and then the stamps are rescaled to it.
int Remuxer::OpenInTimeBase(const AVFrame& first, const AVStream& in, AVRational sar) {
    int err = OpenWithFewerSlices(first, in, in.time_base, sar);
    if (err < 0) {
        AVRational rate = m_rate;
        if (m_codec->supported_framerates)
            rate = m_codec->supported_framerates[av_find_nearest_q_idx(
                rate, m_codec->supported_framerates)];
        if (av_cmp_q(av_inv_q(rate), in.time_base) != 0)
            err = OpenWithFewerSlices(first, in, av_inv_q(rate), sar);
    }
    return err;
}

void Remuxer::AddVideoStream(const AVFrame& first, const AVStream& in, AVRational sar) {
    OutputStream& o = m_streams[in.index];
    o.kind = OutputStream::Kind::Video;
    o.st = NewStream(in);
    av_dict_set(&o.st->metadata, "encoder", nullptr, 0);
    if (avcodec_parameters_from_context(o.st->codecpar, m_enc.get()) < 0)
        throw ToolError("out of memory: stream parameters");
    o.st->time_base = m_enc->time_base;
    o.st->avg_frame_rate = m_rate;
    o.st->sample_aspect_ratio = sar;
    m_videoOut = o.st;
    CopyHdrSideData(first, *o.st);
    NoticeLostRotation(in);
}

// Slice counts to try, the one for the thread count first, then fewer as
// far as the picture has the columns and lines for them; 0 is version 1.
std::vector<int> Remuxer::Ffv1SliceChoices() const {
    struct Grid {
        int columns, rows;
    };
    static constexpr Grid kGrids[] = {{6, 4}, {4, 4}, {4, 3}, {3, 3}, {3, 2}, {2, 2}, {1, 1}};
    int preferred = 24;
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
        return count * 2 <= size && count <= (size >> shift) &&
               !(size % unit != 0 && (size - lastStart) % unit == 0);
    };
    std::vector<int> choices;
    for (const Grid& g : kGrids)
        if (g.columns * g.rows <= preferred && fits(m_width, g.columns, shiftW) &&
            fits(m_height, g.rows, shiftH))
            choices.push_back(g.columns * g.rows);
    choices.push_back(0);
    return choices;
}

std::string Remuxer::EncoderRefusal(int err) const {
    const AVPixFmtDescriptor* d = Descriptor(m_encodeFormat);
    const bool oddW = m_width % 2 != 0, oddH = m_height % 2 != 0;
    const bool subW = d && d->log2_chroma_w > 0, subH = d && d->log2_chroma_h > 0;
    const std::string settings = m_job.encoder.Text();
    std::string text = "the " + m_codecName + " encoder cannot take " + Size(m_width, m_height) +
                       " " + PixelFormatName(m_encodeFormat) +
                       (settings.empty() ? "" : " with " + settings);
    if (((oddW && subW) || (oddH && subH)) && m_codec->id != AV_CODEC_ID_FFV1)
        return text + ": its subsampled chroma needs an even " +
               (oddW && subW ? (oddH && subH ? "width and height" : "width") : "height") +
               "; --codec ffv1 takes this size";
    // The encoder's own words say more than the error code.
    return text + ": " + (m_encoderWhy.empty() ? "" : m_encoderWhy + ": ") + AvErrorText(err);
}

} // namespace lumisect::host
