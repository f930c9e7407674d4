// Owning handles and small helpers around the FFmpeg libraries, shared by
// the media reader, the writer and the remuxer.
#pragma once

#include "host/errors.h"

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace lumisect::host {

inline constexpr AVRational kHundredNs{1, 10000000};

struct InputCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFreer>;

template <typename T> T* Checked(T* p, const char* what) {
    if (!p)
        throw ToolError(std::string("out of memory: ") + what);
    return p;
}

// "message: <ffmpeg's text for err>".
std::string AvErrorText(int err);

std::string PixelFormatName(int format);
// "1.240 s" for a time stamp in `timeBase`; "an unknown time" for none.
std::string PtsText(std::int64_t pts, AVRational timeBase);
// "stream 2 (audio, aac, language eng)".
std::string StreamName(const AVStream* st);

// The colour and field tags of a stream or a frame, checked. A file can put
// any number in these fields, and loading one outside its enum's values as
// the enum is undefined: each is read as an integer first, and a value
// FFmpeg has no name for reads as unspecified (unknown for the field order).
struct PictureTags {
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVChromaLocation chroma = AVCHROMA_LOC_UNSPECIFIED;
    AVFieldOrder fieldOrder = AV_FIELD_UNKNOWN; // streams only
};
PictureTags TagsOf(const AVFrame& frame);
PictureTags TagsOf(const AVCodecParameters& par);

// A width x height picture in FFmpeg's own allocation. The libraries' vector
// code reads and writes past the end of a line (and of the last one), so
// every picture they touch lives in one of these, never in a plain array.
// Throws ToolError.
FramePtr MakePicture(int format, int width, int height);

// Packed YUY2 pictures (lines in whole 4-byte words, nothing after the last)
// into and out of a picture made by MakePicture.
void CopyIntoPicture(const std::uint8_t* yuy2, AVFrame& picture);
void CopyOutOfPicture(const AVFrame& picture, std::uint8_t* yuy2);

// The muxer writes through our own descriptor, never by opening a name.
// `opaque` points to the descriptor.
int WriteToFd(void* opaque, std::uint8_t* data, int size);
std::int64_t SeekFd(void* opaque, std::int64_t offset, int whence);
// Lets a blocked read or write give up once the user interrupts.
int StopRequested(void*);

// An output context over `fd` (seekable when the descriptor is). Throws.
AVIOContext* OpenFdOutput(int* fd);
// Frees what OpenFdOutput made; leaves `*pb` null.
void CloseFdOutput(AVIOContext** pb);

// Opens and probes `path` ("-" standard input). Throws ToolError.
InputPtr OpenInput(const std::string& path);

// The time `startSeconds` after the stream's (or file's) first time, in
// 100 ns; seeks there (backwards to a key frame) where the input can.
// Frames before it are the caller's to drop.
std::int64_t SeekToStart(AVFormatContext* fmt, int stream, double startSeconds);

} // namespace lumisect::host
