// A media file to a media file with nothing but the luma changed: every
// other stream is copied as it is (text subtitles converted where the output
// needs another text format), the picture keeps its pixel format and
// properties, and only the luma samples go through the effect.
#pragma once

#include "host/luma_path.h"
#include "lumisect/encoder_settings.h"
#include "lumisect/preview.h"
#include "platform/dmo.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lumisect::host {

struct MediaJob {
    std::string input;
    std::string output;
    std::string codec;     // empty: the container's default (FFV1, H.264 for MP4/MOV, VP9 for WebM)
    std::string container; // empty: by the output's name, Matroska when it tells nothing
    EncoderSettings encoder; // checked against the encoder before any work
    double start = 0;        // seconds from the input's first time
    bool zeroStart = false;  // every stream moved alike for the output to start at 0
    std::int64_t frames = -1;
    int threads = 0;      // 0: one per core
    int videoStream = -1; // which video stream (0 the first); -1 the best one
    bool noAudio = false;
    bool copyAudio = false; // audio the container cannot hold is left out, not coded again
    bool noSubtitles = false;
    bool noData = false;
    bool conceal = false;        // damaged pictures concealed and counted, not an error
    std::int64_t maxPixels = 0;  // a larger picture is refused; 0: no limit of our own
    std::FILE* notices = stderr; // one line per conversion or stream left out
};

// The host's side: the effect, and what it wants to see of the run. Prepare
// comes first; Process, Picture and Progress then come from one other thread.
class LumaEffect {
public:
    virtual ~LumaEffect() = default;
    // Once, before the first frame.
    virtual void Prepare(std::int32_t width, std::int32_t height, REFERENCE_TIME frameDuration) = 0;
    // Before Prepare: how the input's pictures are meant to be shown.
    virtual void Orient(const Orientation& orientation) { (void)orientation; }
    virtual void Process(const LumaLines& lines, REFERENCE_TIME start) = 0;
    // A preview: the first frame before and after, as packed YUY2 of
    // PreviewWidth(width) x height (an odd last column is left out).
    virtual bool WantsPicture() const { return false; }
    virtual void Picture(const std::uint8_t* before, const std::uint8_t* after) {
        (void)before;
        (void)after;
    }
    virtual void Progress(std::int64_t frames, std::int64_t total) {
        (void)frames;
        (void)total;
    }
    // Right before the finished output is moved into place (on the calling
    // thread): what must exist with it is prepared here.
    virtual void BeforeCommit() {}
};

inline std::int32_t PreviewWidth(std::int32_t width) {
    return width < 2 ? 2 : width & ~1;
}

// Runs the job; the output appears only when it is complete. Returns the
// number of frames. Throws ToolError.
std::int64_t RunMediaJob(const MediaJob& job, LumaEffect& effect);

} // namespace lumisect::host
