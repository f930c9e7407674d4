/*
 * Joins the tool to FFmpeg: it words errors, times and streams for messages, reads colour tags,
 * copies packed pictures, and opens input and output. Output runs through a context whose
 * callbacks write and seek on a file descriptor, from OpenFdOutput() to CloseFdOutput(). The
 * global interrupt flag ends both blocked reads of an input and interrupted writes, so a signal
 * can stop the tool in either.
 */
#include "lumisect/media/av_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "lumisect/video_io.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace lumisect::host {

std::string AvErrorText(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return text;
}

std::string PixelFormatName(int format) {
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    return name ? name : "pixel format " + std::to_string(format);
}

std::string PtsText(std::int64_t pts, AVRational timeBase) {
    // The missing-time marker is the lowest 64-bit value and would print as a huge negative time.
    if (pts == AV_NOPTS_VALUE)
        return "an unknown time";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(pts) * av_q2d(timeBase));
    return text;
}

namespace {

// The field's bits as an int, never loaded as the enum.
template <typename E> int Bits(const E& field) {
    // A file can carry a number outside the enum, and loading that as the enum is undefined in
    // C++. The copy needs both sizes equal.
    static_assert(sizeof(E) == sizeof(int));
    int value = 0;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

// A value FFmpeg has a name for (where it names them), or `unknown`.
template <typename E>
E Known(const E& field, int count, E unknown, const char* (*name)(E) = nullptr) {
    const int value = Bits(field);
    if (value < 0 || value >= count)
        return unknown;
    // The cast comes after the range check, so the name function never sees a number outside the
    // enum's range.
    const E e = static_cast<E>(value);
    return !name || name(e) ? e : unknown;
}

// Takes references because passing the enums by value would already load them.
PictureTags Tags(const AVColorRange& range, const AVColorSpace& matrix,
                 const AVColorPrimaries& primaries, const AVColorTransferCharacteristic& transfer,
                 const AVChromaLocation& chroma) {
    PictureTags t;
    t.range = Known(range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED, av_color_range_name);
    t.matrix = Known(matrix, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED, av_color_space_name);
    t.primaries = Known(primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED, av_color_primaries_name);
    t.transfer = Known(transfer, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED, av_color_transfer_name);
    t.chroma = Known(chroma, AVCHROMA_LOC_NB, AVCHROMA_LOC_UNSPECIFIED, av_chroma_location_name);
    return t;
}

} // namespace

PictureTags TagsOf(const AVFrame& frame) {
    return Tags(frame.color_range, frame.colorspace, frame.color_primaries, frame.color_trc,
                frame.chroma_location);
}

PictureTags TagsOf(const AVCodecParameters& par) {
    PictureTags t = Tags(par.color_range, par.color_space, par.color_primaries, par.color_trc,
                         par.chroma_location);
    // The enum has no count of its own, so its last value plus one serves; no name function is
    // given, so only the range is checked.
    t.fieldOrder = Known(par.field_order, AV_FIELD_BT + 1, AV_FIELD_UNKNOWN);
    return t;
}

namespace {

const char* KindName(AVMediaType type) {
    const char* name = av_get_media_type_string(type);
    return name ? name : "unknown";
}

} // namespace

// Gives text such as "stream 1 (audio, aac, language eng)"; the language is left out when the
// stream has none.
std::string StreamName(const AVStream* st) {
    std::string text = "stream " + std::to_string(st->index) + " (" +
                       KindName(st->codecpar->codec_type) + ", " +
                       avcodec_get_name(st->codecpar->codec_id);
    if (const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0))
        text += std::string(", language ") + lang->value;
    return text + ")";
}

FramePtr MakePicture(int format, int width, int height) {
    FramePtr picture(Checked(av_frame_alloc(), "frame"));
    picture->format = format;
    picture->width = width;
    picture->height = height;
    if (av_frame_get_buffer(picture.get(), 0) < 0)
        throw ToolError("out of memory: frame");
    return picture;
}

void CopyIntoPicture(const std::uint8_t* yuy2, AVFrame& picture) {
    // Packed 4:2:2 takes two bytes a pixel, so a line of 720 pixels has 1440. The caller's lines
    // follow each other without padding while the frame's may be padded, hence the copy by lines.
    const int line = av_image_get_linesize(AV_PIX_FMT_YUYV422, picture.width, 0);
    av_image_copy_plane(picture.data[0], picture.linesize[0], yuy2, line, line, picture.height);
}

void CopyOutOfPicture(const AVFrame& picture, std::uint8_t* yuy2) {
    const int line = av_image_get_linesize(AV_PIX_FMT_YUYV422, picture.width, 0);
    av_image_copy_plane(yuy2, line, picture.data[0], picture.linesize[0], line, picture.height);
}

// Loops because a write, above all to a pipe, may take only part of the data.
int WriteToFd(void* opaque, std::uint8_t* data, int size) {
    const int fd = *static_cast<const int*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(size - done));
        if (n < 0) {
            // A signal that did not ask to stop only repeats the write; after a stop request the
            // error goes back to FFmpeg.
            if (errno == EINTR && !g_interrupted.load())
                continue;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
    }
    return done;
}

std::int64_t SeekFd(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<const int*>(opaque);
    // FFmpeg asks for the size this way, and the file position must not move.
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is a flag of FFmpeg's mixed into whence, which lseek() would refuse.
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

int StopRequested(void*) {
    return g_interrupted.load() ? 1 : 0;
}

// The context keeps the pointer, not the number, so the caller's int must outlive it.
AVIOContext* OpenFdOutput(int* fd) {
    constexpr int kBufferBytes = 1 << 16;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferBytes));
    AVIOContext* pb =
        buffer ? avio_alloc_context(buffer, kBufferBytes, 1, fd, nullptr, WriteToFd, SeekFd)
               : nullptr;
    if (!pb) {
        // The context owns the buffer only once it exists, so after a failure it is freed here.
        av_free(buffer);
        throw ToolError("out of memory: output");
    }
    // A pipe cannot seek: the muxer then writes without going back.
    pb->seekable = ::lseek(*fd, 0, SEEK_CUR) < 0 ? 0 : AVIO_SEEKABLE_NORMAL;
    return pb;
}

void CloseFdOutput(AVIOContext** pb) {
    if (!*pb)
        return;
    // Freed through the context, because FFmpeg may have replaced the buffer and
    // avio_context_free() leaves it alone. The descriptor stays open, and the pointer becomes
    // null, so a second call does nothing.
    av_freep(&(*pb)->buffer);
    avio_context_free(pb);
}

InputPtr OpenInput(const std::string& path) {
    const std::string url = path == "-" ? "pipe:0" : path;
    AVFormatContext* raw = Checked(avformat_alloc_context(), "demuxer");
    // Set before opening, so that a stop request also ends an open that blocks.
    raw->interrupt_callback = AVIOInterruptCB{StopRequested, nullptr};
    int err = avformat_open_input(&raw, url.c_str(), nullptr, nullptr);
    if (err < 0)
        throw ToolError("cannot open " + path + ": " + AvErrorText(err));
    // Ownership starts only here: a failed avformat_open_input() has already freed the context.
    InputPtr fmt(raw);
    err = avformat_find_stream_info(fmt.get(), nullptr);
    if (err < 0)
        throw ToolError("cannot read " + path + ": " + AvErrorText(err));
    return fmt;
}

// Returns the first time wanted, in kHundredNs units. The seek lands at or before it where it can,
// so the caller still has to drop earlier frames.
std::int64_t SeekToStart(AVFormatContext* fmt, int stream, double startSeconds) {
    // The start counts from the file's first time (a transport stream often
    // begins at 1.4 s); the frames keep their own times.
    const AVStream* st = fmt->streams[stream];
    // The stream's own start is preferred to the file's, and 0 serves if neither is known. A
    // stream that begins at 1.4 s with 2.5 s to skip starts at 3.9 s.
    std::int64_t origin = 0;
    if (st->start_time != AV_NOPTS_VALUE)
        origin = av_rescale_q(st->start_time, st->time_base, kHundredNs);
    else if (fmt->start_time != AV_NOPTS_VALUE)
        origin = av_rescale_q(fmt->start_time, AV_TIME_BASE_Q, kHundredNs);
    const std::int64_t skip =
        av_rescale_q(static_cast<std::int64_t>(startSeconds * 1e6), AV_TIME_BASE_Q, kHundredNs);
    const std::int64_t start = origin + skip;
    // Not every input can seek; then frames before the start are decoded and dropped.
    av_seek_frame(fmt, -1, av_rescale_q(start, kHundredNs, AV_TIME_BASE_Q), AVSEEK_FLAG_BACKWARD);
    return start;
}

} // namespace lumisect::host
