// The picture's HDR metadata and its rotation, which the encoder and the
// output container may not carry on their own.
#include "lumisect/media/remuxer.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
}

namespace lumisect::host {

namespace {

int Unit(std::int32_t fixed) {
    // 16.16: anything near 1 or -1 is a whole factor; near 0 none.
    if (fixed > 0x8000)
        return 1;
    if (fixed < -0x8000)
        return -1;
    return 0;
}

} // namespace

Orientation OrientationOf(const std::int32_t matrix[9]) {
    const Orientation o{Unit(matrix[0]), Unit(matrix[1]), Unit(matrix[3]), Unit(matrix[4])};
    // A quarter turn or a mirror moves each axis onto exactly one other.
    const bool straight = o.xx != 0 && o.yy != 0 && o.xy == 0 && o.yx == 0;
    const bool turned = o.xx == 0 && o.yy == 0 && o.xy != 0 && o.yx != 0;
    return straight || turned ? o : Orientation{};
}

// HDR metadata that came only inside the coded pictures goes to the
// container, since most encoders do not carry it in their own stream.
void Remuxer::CopyHdrSideData(const AVFrame& first, AVStream& out) const {
    for (const AVFrameSideDataType type :
         {AV_FRAME_DATA_MASTERING_DISPLAY_METADATA, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL}) {
        const AVPacketSideDataType packetType = type == AV_FRAME_DATA_CONTENT_LIGHT_LEVEL
                                                    ? AV_PKT_DATA_CONTENT_LIGHT_LEVEL
                                                    : AV_PKT_DATA_MASTERING_DISPLAY_METADATA;
        const AVFrameSideData* sd = av_frame_get_side_data(&first, type);
        if (!sd || av_stream_get_side_data(&out, packetType, nullptr))
            continue;
        std::uint8_t* data = av_stream_new_side_data(&out, packetType, sd->size);
        if (!data)
            throw ToolError("out of memory: side data");
        std::memcpy(data, sd->data, sd->size);
    }
}

// Only the MP4 family's writers store a display matrix; elsewhere a phone
// clip plays sideways. The notice gives the remedy as a name to use.
void Remuxer::NoticeLostRotation(const AVStream& in) {
    const auto* matrix = reinterpret_cast<const std::int32_t*>(
        av_stream_get_side_data(&in, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix || IsMp4Family(*m_ofmt) || OrientationOf(matrix).Upright())
        return;
    std::string name = m_job.output == "-" ? "out" : m_job.output;
    if (const std::size_t dot = name.find_last_of('.');
        dot != std::string::npos && name.find('/', dot) == std::string::npos)
        name.erase(dot);
    const std::string remedy =
        m_job.codec.empty() ? "" : " and leave out --codec (its default, H.264, plays everywhere)";
    const long clockwise = (std::lround(-av_display_rotation_get(matrix)) % 360 + 360) % 360;
    Notice(StreamName(&in) + " is meant to be shown turned " + std::to_string(clockwise) +
           " degrees clockwise, which the " + std::string(m_ofmt->name) +
           " container cannot store: players will show it sideways. Write " + name +
           ".mp4 instead" + remedy + "; MP4 keeps the turn");
}

// How the preview shows the picture: as the input's display matrix says.
Orientation Remuxer::DisplayOrientation() const {
    const auto* matrix = reinterpret_cast<const std::int32_t*>(
        av_stream_get_side_data(m_in->streams[m_video], AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    return matrix ? OrientationOf(matrix) : Orientation{};
}

} // namespace lumisect::host
