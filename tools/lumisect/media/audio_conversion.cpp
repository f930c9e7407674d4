// Audio the output cannot hold as it is, coded again in one it can.
#include "lumisect/media/remuxer.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>

namespace lumisect::host {

// The working state of one converted stream. Samples go from the decoder through the resampler
// into the FIFO, and from there to the encoder; the FIFO is needed because decoded frames and
// encoder frames can differ in length.
struct AudioConversion {
    CodecPtr decoder;
    CodecPtr encoder;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    FramePtr decoded{Checked(av_frame_alloc(), "frame")};
    std::int64_t nextPts = AV_NOPTS_VALUE; // in the encoder's time base, of the FIFO's first sample
    // Samples per channel in one encoder frame; this value stands when the encoder sets no fixed
    // size.
    int frameSize = 1024;

    // The resampler and the FIFO are raw pointers, so they are freed by hand; either may still be
    // null if the setup stopped early.
    ~AudioConversion() {
        swr_free(&resampler);
        if (fifo)
            av_audio_fifo_free(fifo);
    }
};

// Defined here because the type is complete only in this file, and delete needs its destructor.
void AudioConversionFreer::operator()(AudioConversion* a) const {
    delete a;
}

namespace {

// WebM's players expect Opus; the others take the container's own (AAC for MP4 and MOV).
const AVCodec* AudioEncoderFor(const AVOutputFormat& ofmt) {
    const AVCodecID id = std::strcmp(ofmt.name, "webm") == 0 ? AV_CODEC_ID_OPUS : ofmt.audio_codec;
    // The query returns 1 for a codec the container holds, 0 for one it does not and a negative
    // code when it cannot tell; only a definite yes counts.
    if (id == AV_CODEC_ID_NONE || avformat_query_codec(&ofmt, id, FF_COMPLIANCE_NORMAL) != 1)
        return nullptr;
    return avcodec_find_encoder(id);
}

// Keeps the source rate if the encoder lists it, else takes 48000 if listed, else the first entry.
// With 48000, 24000 and 16000 listed, a source at 44100 gets 48000. A null list sets no limit, and
// a zero ends the list.
int ChooseRate(const AVCodec& codec, int rate) {
    if (!codec.supported_samplerates)
        return rate;
    int best = codec.supported_samplerates[0];
    for (const int* r = codec.supported_samplerates; *r; ++r) {
        if (*r == rate)
            return rate;
        if (*r == 48000)
            best = 48000;
    }
    return best;
}

} // namespace

// Returns false when no encoder or decoder exists, which leaves the choice to the caller. True
// means the stream is settled: either set up for conversion or left out with a notice.
bool Remuxer::ConvertAudio(int index) {
    const AVStream* in = m_in->streams[index];
    const AVCodec* encoder = AudioEncoderFor(*m_ofmt);
    const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
    if (!encoder || !decoder)
        return false;
    AudioConversionPtr conv(new AudioConversion);
    conv->decoder.reset(Checked(avcodec_alloc_context3(decoder), "decoder"));
    if (avcodec_parameters_to_context(conv->decoder.get(), in->codecpar) < 0)
        throw ToolError("out of memory: decoder");
    // Tells the decoder the unit of its packets' times; ConvertAudioPacket() uses it again to
    // convert the first frame's time.
    conv->decoder->pkt_timebase = in->time_base;
    int err = avcodec_open2(conv->decoder.get(), decoder, nullptr);
    if (err < 0) {
        Notice(StreamName(in) + " left out: it does not decode (" + AvErrorText(err) + ")");
        return true;
    }
    const AVCodecContext& dec = *conv->decoder;
    AVCodecContext* enc = Checked(avcodec_alloc_context3(encoder), "encoder");
    conv->encoder.reset(enc);
    enc->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : dec.sample_fmt;
    enc->sample_rate = ChooseRate(*encoder, dec.sample_rate);
    if (av_channel_layout_copy(&enc->ch_layout, &dec.ch_layout) < 0)
        throw ToolError("out of memory: channel layout");
    // An unspecified layout carries only a channel count; the default layout for that count takes
    // its place, so two channels become stereo.
    if (enc->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&enc->ch_layout, enc->ch_layout.nb_channels);
    // One tick is one sample, which lets ConvertAudioPacket() advance the time by simply adding
    // sample counts.
    enc->time_base = AVRational{1, enc->sample_rate};
    enc->thread_count = 1;
    // Such containers keep the codec's header in the stream parameters instead of the packets, and
    // the encoder has to know before it opens.
    if (m_ofmt->flags & AVFMT_GLOBALHEADER)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    err = avcodec_open2(enc, encoder, nullptr);
    if (err < 0) {
        Notice(StreamName(in) + " left out: the " + encoder->name + " encoder refuses it (" +
               AvErrorText(err) + ")");
        return true;
    }
    // Zero means the encoder takes frames of varying length, so the default stays.
    if (enc->frame_size > 0)
        conv->frameSize = enc->frame_size;
    conv->fifo =
        Checked(av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, conv->frameSize),
                "audio buffer");
    // The output stream is touched only from here on, so the early returns above leave its entry
    // as it was.
    OutputStream& o = m_streams[index];
    o.kind = OutputStream::Kind::Audio;
    o.st = NewStream(*in);
    // Copied after the encoder opened, since opening fills in details such as its header bytes.
    if (avcodec_parameters_from_context(o.st->codecpar, enc) < 0)
        throw ToolError("out of memory: stream parameters");
    o.st->time_base = enc->time_base;
    o.audio = std::move(conv);
    Notice("converting " + StreamName(in) + " to " + encoder->name + ", which the " +
           std::string(m_ofmt->name) +
           " container holds (--copy-audio copies audio and never converts it)");
    return true;
}

// One packet in (null: the end), whole encoder frames out.
void Remuxer::ConvertAudioPacket(OutputStream& o, const AVPacket* p) {
    AudioConversion& a = *o.audio;
    if (!a.encoder)
        return;
    int err = avcodec_send_packet(a.decoder.get(), p);
    if (err < 0 && err != AVERROR_EOF)
        return; // a packet that does not decode is left out, as a player would
    AVCodecContext& enc = *a.encoder;
    for (;;) {
        err = avcodec_receive_frame(a.decoder.get(), a.decoded.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            break;
        if (err < 0)
            return;
        AVFrame& f = *a.decoded;
        // Only the first frame with a time sets the clock; after that it counts the samples sent.
        // A time of 2000 in milliseconds becomes 96000 at 48000 Hz.
        if (a.nextPts == AV_NOPTS_VALUE && f.pts != AV_NOPTS_VALUE)
            a.nextPts = av_rescale_q(f.pts, a.decoder->pkt_timebase, enc.time_base);
        // Waits for a decoded frame, which states the real format, layout and rate.
        // swr_convert_frame() initializes the resampler on its first use.
        if (!a.resampler &&
            swr_alloc_set_opts2(&a.resampler, &enc.ch_layout, enc.sample_fmt, enc.sample_rate,
                                &f.ch_layout, static_cast<AVSampleFormat>(f.format), f.sample_rate,
                                0, nullptr) < 0)
            throw ToolError("out of memory: resampler");
        FramePtr converted(Checked(av_frame_alloc(), "frame"));
        converted->format = enc.sample_fmt;
        converted->sample_rate = enc.sample_rate;
        if (av_channel_layout_copy(&converted->ch_layout, &enc.ch_layout) < 0)
            throw ToolError("out of memory: channel layout");
        // The output frame has no buffers yet, so the call allocates them and sets the sample
        // count.
        err = swr_convert_frame(a.resampler, converted.get(), &f);
        av_frame_unref(&f);
        if (err < 0)
            throw ToolError("cannot convert audio: " + AvErrorText(err));
        if (av_audio_fifo_write(a.fifo, reinterpret_cast<void**>(converted->data),
                                converted->nb_samples) < converted->nb_samples)
            throw ToolError("out of memory: audio buffer");
    }
    if (!p && a.resampler) {
        // What the resampler holds back, then a last short frame.
        FramePtr rest(Checked(av_frame_alloc(), "frame"));
        rest->format = enc.sample_fmt;
        rest->sample_rate = enc.sample_rate;
        if (av_channel_layout_copy(&rest->ch_layout, &enc.ch_layout) < 0)
            throw ToolError("out of memory: channel layout");
        if (swr_convert_frame(a.resampler, rest.get(), nullptr) == 0 && rest->nb_samples > 0)
            av_audio_fifo_write(a.fifo, reinterpret_cast<void**>(rest->data), rest->nb_samples);
    }
    // Between packets only whole frames leave. With 2500 samples and a frame size of 1024, two
    // frames go out and 452 samples wait; at the end they go as one short frame.
    while (av_audio_fifo_size(a.fifo) >= a.frameSize || (!p && av_audio_fifo_size(a.fifo) > 0)) {
        FramePtr frame(Checked(av_frame_alloc(), "frame"));
        frame->nb_samples = std::min(a.frameSize, av_audio_fifo_size(a.fifo));
        frame->format = enc.sample_fmt;
        frame->sample_rate = enc.sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &enc.ch_layout) < 0 ||
            av_frame_get_buffer(frame.get(), 0) < 0)
            throw ToolError("out of memory: frame");
        av_audio_fifo_read(a.fifo, reinterpret_cast<void**>(frame->data), frame->nb_samples);
        // If no frame ever had a time, the stream starts at 0.
        frame->pts = a.nextPts == AV_NOPTS_VALUE ? 0 : a.nextPts;
        a.nextPts = frame->pts + frame->nb_samples;
        EncodeAudio(o, frame.get());
    }
    // A null frame makes the encoder give out the packets it has delayed.
    if (!p)
        EncodeAudio(o, nullptr);
}

// Sends one frame (null: the end) and takes every packet that is ready, so the encoder has room
// for the next frame.
void Remuxer::EncodeAudio(OutputStream& o, AVFrame* frame) {
    AVCodecContext& enc = *o.audio->encoder;
    int err = avcodec_send_frame(&enc, frame);
    if (err < 0)
        throw ToolError("cannot encode audio: " + AvErrorText(err));
    PacketPtr packet(Checked(av_packet_alloc(), "packet"));
    for (;;) {
        err = avcodec_receive_packet(&enc, packet.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return;
        if (err < 0)
            throw ToolError("cannot encode audio: " + AvErrorText(err));
        // The muxer may have changed the stream's time base when it wrote the header. In a base of
        // 1/1000, sample 1024 at 48000 Hz becomes 21.
        av_packet_rescale_ts(packet.get(), enc.time_base, o.st->time_base);
        packet->stream_index = o.st->index;
        Mux(*packet);
    }
}

// Must follow the last audio packet: a decoder or encoder told of the end takes no more input.
void Remuxer::FinishAudio() {
    for (OutputStream& o : m_streams)
        if (o.kind == OutputStream::Kind::Audio)
            ConvertAudioPacket(o, nullptr);
}

} // namespace lumisect::host
