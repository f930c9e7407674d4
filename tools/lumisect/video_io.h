// Frame sources and sinks. Every frame is packed YUY2, width x height, lines
// 2 x width bytes apart; times are in 100 ns units.
#pragma once

#include "host/dmo_stream.h"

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
    return static_cast<std::uint32_t>(f.width) * 2u * static_cast<std::uint32_t>(f.height);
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

// Plain decimal digits only (no sign, point, exponent or 0x); a value too
// large for 64 bits reads as INT64_MAX. False for anything else.
bool ReadDigits(const std::string& text, std::int64_t& value);

// "WxH" or "WxH@fps" (fps as 25, 29.97 or 30000/1001). Throws ToolError (usage).
RawVideo ParseRawVideo(const std::string& text);
// Seconds as "12.5" or "[HH:]MM:SS[.m]", at least 0. Throws ToolError (usage).
double ParseStartTime(const std::string& text);

// `path` "-" reads standard input.
std::unique_ptr<VideoSource> OpenRawSource(const std::string& path, const RawVideo& video,
                                           double startSeconds);
// Anything the demuxers and decoders read; the best video stream.
std::unique_ptr<VideoSource> OpenMediaSource(const std::string& path, double startSeconds);
// The built-in clip of the demo.
std::unique_ptr<VideoSource> MakeDemoSource(std::int32_t width, std::int32_t height,
                                            std::int64_t frames);
// Fills one frame of the demo clip.
void DrawDemoFrame(std::uint8_t* yuy2, std::int32_t width, std::int32_t height, std::int64_t index);

// `path` "-" writes standard output.
std::unique_ptr<VideoSink> CreateRawSink(const std::string& path, std::size_t frameBytes);
// An encoded file: `codec` an encoder name, `container` a muxer name or empty
// to choose by the file name (Matroska when it tells nothing).
std::unique_ptr<VideoSink> CreateMediaSink(const std::string& path, const std::string& codec,
                                           const std::string& container, const VideoFormat& format);

// Writes to a file without a name in the folder of `path` (O_TMPFILE) and,
// on Commit(), names it under an unpredictable temporary name and renames
// that over `path`; a run that ends otherwise leaves nothing. Where the file
// system has no unnamed files: a new file of an unpredictable name, created
// exclusively. Either is locked from the start until it has its final name;
// a run killed while the file has a temporary name leaves it unlocked, and
// the partial files of earlier runs that nobody locks are removed first, on
// every file system. A link to a file has its target
// replaced. A pipe or a device is written directly. Throws ToolError for a
// directory or a file that cannot be made.
class PendingFile {
public:
    explicit PendingFile(std::string path);
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();
    // Open for writing until Commit().
    int Fd() const { return m_fd; }
    const std::string& FinalPath() const { return m_final; }
    // Closes the file, reporting a failed write, and moves it into place.
    void Commit();

    // For tests: behave as on a file system without unnamed files.
    static bool s_noUnnamedFiles;

private:
    std::string m_final;
    std::string m_target; // m_final, or the file a link there names
    std::string m_dir;    // of m_target, with its slash; empty for the current one
    std::string m_base;
    std::string m_temp; // the temporary name, once there is one
    int m_fd = -1;
    bool m_direct = false;
    bool m_done = false;
};

// Removes the ".NAME.partial-XXXXXX" files in `dir` (empty: the current
// folder) that are this user's and that no running writer holds locked.
void RemoveStalePartialFiles(const std::string& dir);

// "message: <ffmpeg's text for err>".
std::string AvErrorText(int err);

} // namespace lumisect::host
