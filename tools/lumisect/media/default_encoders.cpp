#include "lumisect/media/default_encoders.h"

#include "host/errors.h"

#include <cstring>

namespace lumisect::host {

namespace {

bool Holds(const AVOutputFormat& container, AVCodecID id) {
    return avformat_query_codec(&container, id, FF_COMPLIANCE_NORMAL) == 1;
}

bool NamedAmong(const char* name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (std::strcmp(name, n) == 0)
            return true;
    return false;
}

} // namespace

bool IsMp4Family(const AVOutputFormat& container) {
    return NamedAmong(container.name, {"mp4", "mov", "ipod", "3gp", "3g2", "ismv", "psp"});
}

const AVCodec* FindVideoEncoder(const std::string& name) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec)
        throw ToolError("unknown video encoder '" + name + "'", kExitUsage);
    if (codec->type != AVMEDIA_TYPE_VIDEO) {
        const char* kind = av_get_media_type_string(codec->type);
        throw ToolError("'" + name + "' is " + (codec->type == AVMEDIA_TYPE_AUDIO ? "an " : "a ") +
                            (kind ? kind : "non-video") +
                            " encoder: --codec names the encoder of the video",
                        kExitUsage);
    }
    return codec;
}

DefaultEncoder ChooseDefaultEncoder(const AVOutputFormat& container) {
    const char* name = container.name;
    const char* wanted = nullptr;
    // MOV holds FFV1 too, but players of MOV and MP4 expect H.264.
    if (IsMp4Family(container))
        wanted = "libx264";
    else if (std::strcmp(name, "webm") == 0)
        wanted = "libvpx-vp9";
    else if (Holds(container, AV_CODEC_ID_FFV1))
        wanted = "ffv1";
    else if (Holds(container, AV_CODEC_ID_H264))
        wanted = "libx264";
    DefaultEncoder chosen;
    if (wanted)
        chosen.codec = avcodec_find_encoder_by_name(wanted);
    else if (container.video_codec != AV_CODEC_ID_NONE)
        chosen.codec = avcodec_find_encoder(container.video_codec);
    if (!chosen.codec || chosen.codec->type != AVMEDIA_TYPE_VIDEO)
        throw ToolError(std::string("no default video encoder for the ") + name +
                            " container in these FFmpeg libraries" +
                            (wanted ? std::string(" (it would be ") + wanted + ")" : "") +
                            "; choose one with --codec",
                        kExitUsage);
    chosen.forPlaying = chosen.codec->id != AV_CODEC_ID_FFV1;
    return chosen;
}

void SetDefaultEncoderOptions(const AVCodec& codec, AVCodecContext& enc, AVDictionary** options) {
    if (std::strcmp(codec.name, "libx264") == 0) {
        av_dict_set(options, "profile", "high", 0);
        av_dict_set(options, "crf", "20", 0);
    } else if (std::strcmp(codec.name, "libvpx-vp9") == 0) {
        // Constant quality; the real-time deadline at speed 6 with rows on
        // threads of their own codes 720p faster than it plays on four cores.
        enc.bit_rate = 0;
        av_dict_set(options, "crf", "31", 0);
        av_dict_set(options, "row-mt", "1", 0);
        av_dict_set(options, "deadline", "realtime", 0);
        av_dict_set(options, "cpu-used", "6", 0);
    }
}

} // namespace lumisect::host
