// The picture's HDR metadata and its rotation, which the encoder and the
// output container may not carry on their own.
#include "lumisect/media/remuxer.h"

#include <cstring>

namespace lumisect::host {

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

// FFmpeg's Matroska writer has no field for a display matrix.
void Remuxer::NoticeLostRotation(const AVStream& in) {
    if (av_stream_get_side_data(&in, AV_PKT_DATA_DISPLAYMATRIX, nullptr) &&
        std::strstr(m_ofmt->name, "matroska"))
        Notice("the rotation of " + StreamName(&in) + " is left out: the " +
               std::string(m_ofmt->name) + " writer cannot store it (MP4 can)");
}

} // namespace lumisect::host
