// The encoder a run gets when it names none: it follows the container, so
// that the first command a user types gives a file that plays there.
#pragma once

#include "lumisect/encoder_settings.h"

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace lumisect::host {

struct DefaultEncoder {
    const AVCodec* codec = nullptr;
    // Lossy defaults are for playing: 4:2:0 8-bit, an even size.
    bool forPlaying = false;
};

// The video encoder of that name; throws ToolError (a usage error) for an
// unknown name or an encoder of something else, saying which it is.
const AVCodec* FindVideoEncoder(const std::string& name);

// FFV1 where the container holds it (Matroska, NUT, AVI); H.264 for MP4 and
// MOV; VP9 for WebM; elsewhere what the container plays. Throws ToolError
// when the libraries have none of them.
DefaultEncoder ChooseDefaultEncoder(const AVOutputFormat& container);

// MP4, MOV and their kin (3GP, the iPod's).
bool IsMp4Family(const AVOutputFormat& container);

// The settings of a default, for avcodec_open2 (the VP9 speed among them);
// without its quality or rate when `rateControl` is false.
void SetDefaultEncoderOptions(const AVCodec& codec, AVCodecContext& enc, AVDictionary** options,
                              bool rateControl = true);

// Opens `enc`, configured but for its options: the default's (when
// `withDefaults`) and the user's `settings` over them. Settings the encoder
// has no use for, refuses a value of, or opens with a warning about, throw
// ToolError (a usage error) saying which; otherwise avcodec_open2's result,
// with the encoder's own words for a failure in `why`.
int OpenVideoEncoder(AVCodecContext& enc, const AVCodec& codec, bool withDefaults,
                     const EncoderSettings& settings, std::string& why);

} // namespace lumisect::host
