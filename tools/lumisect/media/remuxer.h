// The remuxer: one class whose work is spread over units named for their
// jobs (each section below names its unit). Three threads: the calling one
// demuxes and decodes, and writes the other streams' packets; the effect's
// stage and the encoding stage each have one of their own.
#pragma once

#include "host/errors.h"
#include "lumisect/media/av_support.h"
#include "lumisect/media/converter.h"
#include "lumisect/media/default_encoders.h"
#include "lumisect/media/demuxer_errors.h"
#include "lumisect/media/frame_queue.h"
#include "lumisect/media/pixel_formats.h"
#include "lumisect/pending_file.h"
#include "lumisect/remux.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace lumisect::host {

// The orientation a display matrix (3 x 3, 16.16 fixed point, as video
// containers store it) describes; upright for one that is no quarter turn
// or mirror.
Orientation OrientationOf(const std::int32_t matrix[9]);

// Text subtitles the output holds only in another text format.
struct SubtitleConversion {
    CodecPtr decoder;
    CodecPtr encoder;
};

// Audio coded again for an output that cannot hold it (audio_conversion.cpp).
struct AudioConversion;
struct AudioConversionFreer {
    void operator()(AudioConversion* a) const;
};
using AudioConversionPtr = std::unique_ptr<AudioConversion, AudioConversionFreer>;

struct OutputStream {
    enum class Kind { Drop, Copy, Video, Subtitle, Audio } kind = Kind::Drop;
    AVStream* st = nullptr;
    std::unique_ptr<SubtitleConversion> subtitle;
    AudioConversionPtr audio;
};

class Remuxer {
public:
    Remuxer(const MediaJob& job, LumaEffect& effect);
    ~Remuxer();
    Remuxer(const Remuxer&) = delete;
    Remuxer& operator=(const Remuxer&) = delete;

    // The number of frames written. Throws ToolError.
    std::int64_t Run();

private:
    void Notice(const std::string& text);

    // ---- demuxing and decoding (demux_decode.cpp) ---------------------------
    void ChooseVideo();
    void OpenDecoder();
    void GuessRate();
    bool ReadPacket();
    FramePtr FirstFrame();
    bool LandedLate() const;
    FramePtr NextFrame();
    void Feed();
    void OtherPacket();
    void WriteHeld(bool end);
    bool Reached(const AVPacket& p) const;
    std::string TimeText(std::int64_t pts) const;
    bool Concealable(int err) const;
    static constexpr int kMaxDecodeErrorsInARow = 64;
    bool BeforeStart(const AVPacket& p) const;
    bool Kept(int index) const;
    bool Wanted(int index) const;
    bool Stamp(AVFrame& f);

    // ---- muxing (muxing.cpp) ------------------------------------------------
    void ChooseContainer();
    void SetUpOutput(const AVFrame& first);
    AVStream* NewStream(const AVStream& in);
    void AddOtherStream(int index);
    bool AttachCover(int index);
    void WritePacket(AVPacket& p);
    void ChooseShifts(const AVFrame& first);
    void Mux(AVPacket& p);
    void Finish();
    void ReadToVideoEnd();

    // ---- chapters and tags (chapters_tags.cpp) ------------------------------
    void CopyTagsAndChapters();
    void KeepStreamTitles();

    // ---- subtitles (subtitles.cpp) ------------------------------------------
    static bool IsTextSubtitle(AVCodecID id);
    bool ConvertSubtitles(int index);
    void ConvertSubtitle(OutputStream& o, const AVStream& in, AVPacket& p);

    // ---- audio conversion (audio_conversion.cpp) -----------------------------
    bool ConvertAudio(int index);
    void ConvertAudioPacket(OutputStream& o, const AVPacket* p);
    void EncodeAudio(OutputStream& o, AVFrame* frame);
    void FinishAudio();

    // ---- encoder setup (encoder_setup.cpp) ----------------------------------
    void ChooseFormats(const AVFrame& first);
    bool Takes(int format) const;
    void ChooseFormatForPlaying();
    bool ChooseEncodeSize();
    void CheckEncoderSettings();
    void OpenEncoder(const AVFrame& first, const AVStream& in);
    void ConfigureEncoder(AVCodecContext& enc, const AVFrame& first, const AVStream& in,
                          AVRational timeBase, AVRational sar, int ffv1Slices) const;
    int OpenEncoderOnce(const AVFrame& first, const AVStream& in, AVRational timeBase,
                        AVRational sar, int ffv1Slices);
    int OpenWithFewerSlices(const AVFrame& first, const AVStream& in, AVRational timeBase,
                            AVRational sar);
    int OpenInTimeBase(const AVFrame& first, const AVStream& in, AVRational sar);
    void AddVideoStream(const AVFrame& first, const AVStream& in, AVRational sar);
    std::vector<int> Ffv1SliceChoices() const;
    std::string EncoderRefusal(int err) const;

    // ---- HDR side data and rotation (hdr_side_data.cpp) ---------------------
    void CopyHdrSideData(const AVFrame& first, AVStream& out) const;
    void NoticeLostRotation(const AVStream& in);
    Orientation DisplayOrientation() const;

    // ---- stage threads (stage_threads.cpp) ----------------------------------
    void StartStages();
    template <typename F> void Guard(F&& body) {
        try {
            body();
        } catch (...) {
            {
                std::lock_guard lock(m_failMutex);
                if (!m_failure)
                    m_failure = std::current_exception();
            }
            Abort();
        }
    }
    bool Failed();
    void Rethrow();
    void Abort();
    void JoinStages();
    bool Deliver(FramePtr f);

    // ---- the effect's stage (effect_stage.cpp) ------------------------------
    void EffectLoop();
    FramePtr ApplyEffect(FramePtr f);
    AVBufferPool* LumaPool(std::size_t size);
    void TakePicture(const AVFrame& before, const AVFrame& after);

    // ---- the encoding stage (encode_stage.cpp) ------------------------------
    void EncodeLoop();
    void Encode(AVFrame* frame);

    struct OutputFreer {
        void operator()(AVFormatContext* f) const { avformat_free_context(f); }
    };

    const MediaJob& m_job;
    LumaEffect& m_effect;
    std::optional<PendingFile> m_pending;
    int m_threads = 1;
    InputPtr m_in;
    std::unique_ptr<DemuxerErrors> m_demuxerErrors;
    CodecPtr m_dec;
    PacketPtr m_packet;
    int m_video = -1;
    bool m_draining = false;
    std::int64_t m_start = 0;  // 100 ns, as the input's times
    std::int64_t m_origin = 0; // the input's first time, 100 ns
    bool m_decodedAny = false; // since the last seek
    bool m_firstKey = false;
    std::int64_t m_firstDecoded = AV_NOPTS_VALUE;
    std::int64_t m_videoEnd = INT64_MIN; // the end of the last frame handed on, 100 ns
    std::int64_t m_nextPts = 0;
    std::int64_t m_frameTicks = 1;
    AVRational m_rate{25, 1};
    std::deque<PacketPtr> m_held; // other streams' packets waiting for the header or the video
    std::int64_t m_concealed = 0; // damaged pictures concealed or left out

    const AVOutputFormat* m_ofmt = nullptr;
    const AVCodec* m_codec = nullptr;
    std::string m_codecName;
    bool m_forPlaying = false; // a default chosen for playing: 4:2:0 8-bit, even size
    bool m_muted = false;      // notices of a trial held back: the real run says them
    std::string m_encoderWhy;  // the encoder's own words for its last refusal
    std::unique_ptr<AVFormatContext, OutputFreer> m_out;
    int m_fd = -1;
    std::vector<OutputStream> m_streams;
    std::vector<std::int64_t> m_shifts; // per output stream, in its time base
    CodecPtr m_enc;
    AVStream* m_videoOut = nullptr;
    int m_width = 0, m_height = 0;
    int m_encodeWidth = 0, m_encodeHeight = 0; // padded to even for a default that needs it
    int m_decodedFormat = AV_PIX_FMT_NONE;
    int m_workFormat = AV_PIX_FMT_NONE, m_encodeFormat = AV_PIX_FMT_NONE;
    std::optional<Converter> m_toWork, m_toEncoder, m_reshape;
    bool m_relabel = false; // a J format given to the encoder as its plain twin
    std::tuple<int, int, int> m_reshapeFrom{0, 0, 0};
    AVBufferPool* m_pool = nullptr;
    std::size_t m_poolSize = 0;
    std::int64_t m_total = -1;

    FrameQueue m_decoded{4};
    FrameQueue m_processed{4};
    std::thread m_effectStage, m_encodeStage;
    std::mutex m_muxMutex;
    std::mutex m_failMutex;
    std::exception_ptr m_failure;
    std::int64_t m_delivered = 0;
    std::int64_t m_encoded = 0;
    bool m_havePts = false;
    std::int64_t m_lastPts = 0;
};

} // namespace lumisect::host
