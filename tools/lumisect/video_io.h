// Frame sources and sinks. Every frame is packed YUY2, width x height, lines
// Yuy2LineBytes(width) apart (an odd width's last word holds one pixel); times are in 100 ns units.
// The raw ones are in raw_io.cpp, the demo's in demo_source.cpp, the media ones in the plug-in
// (media/media_io.cpp, through media_loader.cpp).
#pragma once

#include "host/dmo_stream.h"
#include "host/plugin_support.h"
#include "lumisect/encoder_settings.h"

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

namespace lumisect::host {

struct VideoFormat {
    std::int32_t width = 0;
    std::int32_t height = 0;
    AVRational frameRate{25, 1};      // frames per second
    AVRational timeBase{1, 25};       // of the source's own time stamps; the sink keeps it
    std::int64_t expectedFrames = -1; // -1 when the source cannot tell
};

inline std::uint32_t Yuy2FrameBytes(const VideoFormat& f) {
    return static_cast<std::uint32_t>(Yuy2LineBytes(f.width)) *
           static_cast<std::uint32_t>(f.height);
}
// One frame's duration at the format's rate, in 100 ns.
REFERENCE_TIME FrameDuration(const VideoFormat& f);

class VideoSource {
public:
    virtual ~VideoSource() = default;
    virtual const VideoFormat& Format() const = 0;
    // Fills `yuy2` with the next frame; false at the end of the input.
    virtual bool Read(std::uint8_t* yuy2, FrameTime& time) = 0;
    // Sources that hold their frames in memory already (a mapped file) hand
    // out the next one where it lies, valid until the next call; nullptr at
    // the end. `supported` false: use Read().
    virtual std::uint8_t* ReadInPlace(FrameTime& time, bool& supported) {
        (void)time;
        supported = false;
        return nullptr;
    }
    // Damaged pictures concealed or left out so far.
    virtual std::int64_t Concealed() const { return 0; }
};

class VideoSink {
public:
    // A sink destroyed without Finish() leaves nothing behind.
    virtual ~VideoSink() = default;
    // May still be using `yuy2` when it returns: the caller leaves it alone
    // until the next Write() or Finish() has returned.
    virtual void Write(const std::uint8_t* yuy2, const FrameTime& time) = 0;
    virtual void Finish() = 0;
};

struct RawVideo {
    std::int32_t width = 0;
    std::int32_t height = 0;
    AVRational frameRate{25, 1};
};

// `path` "-" reads standard input.
std::unique_ptr<VideoSource> OpenRawSource(const std::string& path, const RawVideo& video,
                                           double startSeconds);
// Anything the demuxers and decoders read; the best video stream. A damaged
// picture throws ToolError unless `conceal`: then the decoder conceals it
// (or leaves out one it cannot make) and Concealed() counts it.
std::unique_ptr<VideoSource> OpenMediaSource(const std::string& path, double startSeconds,
                                             bool conceal = false);
// The built-in clip of the demo.
std::unique_ptr<VideoSource> MakeDemoSource(std::int32_t width, std::int32_t height,
                                            std::int64_t frames);
// Fills one frame of the demo clip.
void DrawDemoFrame(std::uint8_t* yuy2, std::int32_t width, std::int32_t height, std::int64_t index);

// `path` "-" writes standard output.
std::unique_ptr<VideoSink> CreateRawSink(const std::string& path, std::size_t frameBytes);
// An encoded file: `codec` an encoder name, `container` a muxer name or empty
// to choose by the file name (Matroska when it tells nothing). Settings the
// encoder refuses throw ToolError (a usage error) before the file exists.
std::unique_ptr<VideoSink> CreateMediaSink(const std::string& path, const std::string& codec,
                                           const std::string& container, const VideoFormat& format,
                                           const EncoderSettings& settings = {});

} // namespace lumisect::host
