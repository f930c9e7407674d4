// Text subtitles converted to the text format the output holds.
#include "lumisect/media/remuxer.h"

namespace lumisect::host {

// An id without a descriptor counts as not text.
bool Remuxer::IsTextSubtitle(AVCodecID id) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    return d && (d->props & AV_CODEC_PROP_TEXT_SUB);
}

// Returns false when the conversion cannot be set up, with the stream's entry and the output still
// untouched. Once the output stream is made, a failure throws instead, since the stream could not
// be taken back.
bool Remuxer::ConvertSubtitles(int index) {
    const AVStream* in = m_in->streams[index];
    // The container's own text format, or the first text format it holds.
    AVCodecID target = m_ofmt->subtitle_codec;
    // The container's own format is kept if it has one: the loop fills target only while it is
    // NONE, so the first id the container can hold wins and later ones are passed over.
    for (const AVCodecID id :
         {AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_ASS, AV_CODEC_ID_SUBRIP, AV_CODEC_ID_WEBVTT})
        if (target == AV_CODEC_ID_NONE &&
            avformat_query_codec(m_ofmt, id, FF_COMPLIANCE_NORMAL) == 1)
            target = id;
    const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
    const AVCodec* encoder = target == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(target);
    // The container's own subtitle format may be a bitmap one, which cannot be made from text, so
    // the target is tested too.
    if (!decoder || !encoder || !IsTextSubtitle(target))
        return false;
    auto conv = std::make_unique<SubtitleConversion>();
    conv->decoder.reset(Checked(avcodec_alloc_context3(decoder), "decoder"));
    if (avcodec_parameters_to_context(conv->decoder.get(), in->codecpar) < 0)
        return false;
    // Must be set before the decoder opens, for it to know the unit of the packets' times.
    conv->decoder->pkt_timebase = in->time_base;
    if (avcodec_open2(conv->decoder.get(), decoder, nullptr) < 0)
        return false;
    conv->encoder.reset(Checked(avcodec_alloc_context3(encoder), "encoder"));
    conv->encoder->time_base = in->time_base;
    // The decoder is opened first because its header, the script's styles, is what the encoder
    // starts from. The copy comes from av_mallocz because the codec context frees it with FFmpeg's
    // own allocator; the extra byte keeps the text zero-terminated and is not counted in the size.
    if (const int size = conv->decoder->subtitle_header_size;
        size > 0 && conv->decoder->subtitle_header) {
        conv->encoder->subtitle_header = static_cast<std::uint8_t*>(av_mallocz(size + 1));
        if (!conv->encoder->subtitle_header)
            throw ToolError("out of memory: subtitle header");
        std::memcpy(conv->encoder->subtitle_header, conv->decoder->subtitle_header, size);
        conv->encoder->subtitle_header_size = size;
    }
    if (avcodec_open2(conv->encoder.get(), encoder, nullptr) < 0)
        return false;
    OutputStream& o = m_streams[index];
    o.kind = OutputStream::Kind::Subtitle;
    o.st = NewStream(*in);
    if (avcodec_parameters_from_context(o.st->codecpar, conv->encoder.get()) < 0)
        throw ToolError("out of memory: stream parameters");
    o.subtitle = std::move(conv);
    Notice("converting " + StreamName(in) + " to " + avcodec_get_name(target) + " for the " +
           std::string(m_ofmt->name) + " container");
    return true;
}

// Decodes one packet and encodes it again as at most one packet, which goes out through Mux. The
// packet's own time is kept, not the decoder's.
void Remuxer::ConvertSubtitle(OutputStream& o, const AVStream& in, AVPacket& p) {
    AVSubtitle sub{};
    int got = 0;
    if (avcodec_decode_subtitle2(o.subtitle->decoder.get(), &sub, &got, &p) < 0 || !got)
        return; // a cue that does not decode is left out, as a player would
    std::vector<std::uint8_t> buffer(1 << 16);
    const int size = avcodec_encode_subtitle(o.subtitle->encoder.get(), buffer.data(),
                                             static_cast<int>(buffer.size()), &sub);
    // Read before the free, which clears the whole structure.
    const std::int64_t shown = sub.end_display_time;
    avsubtitle_free(&sub);
    if (size <= 0)
        return;
    PacketPtr out(Checked(av_packet_alloc(), "packet"));
    if (av_new_packet(out.get(), size) < 0)
        throw ToolError("out of memory: packet");
    std::memcpy(out->data, buffer.data(), static_cast<std::size_t>(size));
    out->pts = p.pts;
    out->dts = p.pts;
    // Without a duration on the packet, the cue's display time in milliseconds is used: 2500 ms in
    // a 1/90000 time base becomes 225000 ticks.
    out->duration =
        p.duration > 0 ? p.duration : av_rescale_q(shown, AVRational{1, 1000}, in.time_base);
    // The times above are in the input's time base until here, the fallback duration included, so
    // one call converts them all.
    av_packet_rescale_ts(out.get(), in.time_base, o.st->time_base);
    out->stream_index = o.st->index;
    Mux(*out);
}

} // namespace lumisect::host
