#include "lumisect/media/default_encoders.h"

#include "host/errors.h"
#include "lumisect/library_log.h"
#include "lumisect/media/av_support.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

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

// Where both a quality and a rate mean something together: constrained quality.
bool TakesCrfWithBitRate(const AVCodec& codec) {
    return NamedAmong(codec.name, {"libvpx", "libvpx-vp9", "libaom-av1"});
}

bool Lossless(const AVCodec& codec) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(codec.id);
    return d && (d->props & AV_CODEC_PROP_LOSSLESS) && !(d->props & AV_CODEC_PROP_LOSSY);
}

// Keys of the user's that set the quality or the rate: the default's own
// then gives way, as it would otherwise win over them (libx264 takes its crf
// before a qp or a bit rate).
bool SetsRateControl(const EncoderSettings& s) {
    if (!s.crf.empty() || s.bitRate > 0)
        return true;
    for (const auto& [key, value] : s.options)
        if (NamedAmong(key.c_str(), {"crf", "qp", "b", "global_quality", "lossless"}))
            return true;
    return false;
}

// One setting, by av_opt_set on the context or its encoder's private
// options. `shown` is how the user gave it, for the message.
void ApplySetting(AVCodecContext& enc, const AVCodec& codec, const std::string& key,
                  const std::string& value, const std::string& shown, bool option) {
    const std::string name = std::string("the ") + codec.name + " encoder";
    void* target = nullptr;
    const AVOption* o =
        av_opt_find2(&enc, key.c_str(), nullptr, 0, AV_OPT_SEARCH_CHILDREN, &target);
    const std::string hint =
        " (ffmpeg -h encoder=" + std::string(codec.name) + " lists its options)";
    if (!o)
        throw ToolError(option ? name + " has no option '" + key + "'" + hint
                               : shown + " does not apply to " + name + ": it has no " + key +
                                     " option" + hint,
                        kExitUsage);
    // Size, pixel format and times come from the input; decoding options
    // and those of other kinds of stream would be dropped without a word.
    if (!(o->flags & AV_OPT_FLAG_ENCODING_PARAM) || !(o->flags & AV_OPT_FLAG_VIDEO_PARAM) ||
        (o->flags & AV_OPT_FLAG_READONLY))
        throw ToolError("'" + key + "' is not an option for encoding video" +
                            (o->flags == 0 || (o->flags & AV_OPT_FLAG_READONLY)
                                 ? std::string(": the run sets it from the input")
                                 : std::string()) +
                            " (" + shown + ")",
                        kExitUsage);
    if (key == "b" && Lossless(codec))
        throw ToolError(shown + " does not apply to " + name + ", which is lossless", kExitUsage);
    LibraryLogCapture said;
    const int err = av_opt_set(&enc, key.c_str(), value.c_str(), AV_OPT_SEARCH_CHILDREN);
    if (err < 0) {
        const std::string why = said.Text();
        throw ToolError(name + " refuses " + shown + ": " + (why.empty() ? AvErrorText(err) : why),
                        kExitUsage);
    }
}

// x265 and SVT-AV1 write their banners and statistics themselves, past
// FFmpeg's log: their own level follows the tool's (SVT-AV1's from its
// environment, unless the user set one there).
void QuietenOwnLogs(AVCodecContext& enc, const AVCodec& codec, const EncoderSettings& s) {
    const int level = av_log_get_level();
    if (std::strcmp(codec.name, "libsvtav1") == 0)
        ::setenv("SVT_LOG", level <= AV_LOG_ERROR ? "1" : level <= AV_LOG_WARNING ? "2" : "3", 0);
    if (std::strcmp(codec.name, "libx265") != 0)
        return;
    std::string params;
    for (const auto& [key, value] : s.options)
        if (key == "x265-params")
            params = value;
    if (params.find("log-level") != std::string::npos)
        return;
    const char* x265Level = level <= AV_LOG_ERROR     ? "error"
                            : level <= AV_LOG_WARNING ? "warning"
                            : level <= AV_LOG_INFO    ? "info"
                                                      : "debug";
    params += (params.empty() ? "" : ":") + std::string("log-level=") + x265Level;
    av_opt_set(&enc, "x265-params", params.c_str(), AV_OPT_SEARCH_CHILDREN);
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

void SetDefaultEncoderOptions(const AVCodec& codec, AVCodecContext& enc, AVDictionary** options,
                              bool rateControl) {
    if (std::strcmp(codec.name, "libx264") == 0) {
        av_dict_set(options, "profile", "high", 0);
        if (rateControl)
            av_dict_set(options, "crf", "20", 0);
    } else if (std::strcmp(codec.name, "libvpx-vp9") == 0) {
        // Constant quality; the real-time deadline at speed 6 with rows on
        // threads of their own codes 720p faster than it plays on four cores.
        // No rate cap (a --bitrate replaces it): a --crf alone is constant quality.
        enc.bit_rate = 0;
        if (rateControl)
            av_dict_set(options, "crf", "31", 0);
        av_dict_set(options, "row-mt", "1", 0);
        av_dict_set(options, "deadline", "realtime", 0);
        av_dict_set(options, "cpu-used", "6", 0);
    }
}

int OpenVideoEncoder(AVCodecContext& enc, const AVCodec& codec, bool withDefaults,
                     const EncoderSettings& s, std::string& why) {
    const std::string name = std::string("the ") + codec.name + " encoder";
    if (!s.crf.empty() && s.bitRate > 0 && !TakesCrfWithBitRate(codec))
        throw ToolError("--crf and --bitrate together: " + name +
                            " takes one or the other (a quality or a size)",
                        kExitUsage);
    AVDictionary* options = nullptr;
    if (withDefaults)
        SetDefaultEncoderOptions(codec, enc, &options, !SetsRateControl(s));
    struct Freer {
        AVDictionary** d;
        ~Freer() { av_dict_free(d); }
    } freer{&options};
    // The user's settings win over the default's.
    const auto apply = [&](const std::string& key, const std::string& value,
                           const std::string& shown, bool option) {
        av_dict_set(&options, key.c_str(), nullptr, 0);
        ApplySetting(enc, codec, key, value, shown, option);
    };
    if (!s.crf.empty())
        apply("crf", s.crf, "--crf " + s.crf, false);
    if (s.bitRate > 0)
        apply("b", std::to_string(s.bitRate),
              "--bitrate " + (s.bitRateText.empty() ? std::to_string(s.bitRate) : s.bitRateText),
              false);
    if (!s.preset.empty())
        apply("preset", s.preset, "--preset " + s.preset, false);
    for (const auto& [key, value] : s.options)
        apply(key, value, "--encoder-option " + key + "=" + value, true);
    QuietenOwnLogs(enc, codec, s);
    LibraryLogCapture said;
    const int err = avcodec_open2(&enc, &codec, &options);
    why = said.Text();
    // Some encoders report a setting they cannot use as a warning and open
    // all the same (libx264 with an unknown key in x264-params): it would be
    // ignored. Their other warnings (libaom's CRF when given none) are no
    // refusal.
    if (err >= 0 && said.HasErrors() && !s.Empty())
        throw ToolError(name + " does not take " + s.Text() + ": " + why, kExitUsage);
    if (err >= 0)
        why.clear();
    return err;
}

} // namespace lumisect::host
