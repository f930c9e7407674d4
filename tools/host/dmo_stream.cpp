#include "host/dmo_stream.h"

#include "host/errors.h"
#include "lumisect/lumisect.hpp"
#include "platform/published_ids.h"
#include "platform/video_info.h"

#include <cstring>
#include <string>

namespace lumisect::host {

namespace {

void Put32(std::vector<BYTE>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

void Put64(std::vector<BYTE>& b, std::size_t at, std::uint64_t v) {
    Put32(b, at, static_cast<std::uint32_t>(v));
    Put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

void PutRectEnd(std::vector<BYTE>& b, std::size_t rect, std::int32_t right, std::int32_t bottom) {
    Put32(b, rect + kRectRightOffset, static_cast<std::uint32_t>(right));
    Put32(b, rect + kRectBottomOffset, static_cast<std::uint32_t>(bottom));
}

} // namespace

std::vector<BYTE> MakeYuy2VideoInfo(std::int32_t width, std::int32_t height,
                                    REFERENCE_TIME frameDuration, std::int32_t stride) {
    std::vector<BYTE> b(kVideoInfoSize, 0);
    if (stride == 0)
        stride = 2 * width;
    // The effect takes its stride from the bitmap width; rcSource and rcTarget
    // then give the picture. A tight picture leaves them empty.
    const std::int32_t bitmapWidth = stride / 2;
    if (bitmapWidth != width) {
        PutRectEnd(b, kSourceRectOffset, width, height);
        PutRectEnd(b, kTargetRectOffset, width, height);
    }
    const std::uint32_t imageBytes =
        static_cast<std::uint32_t>(stride) * static_cast<std::uint32_t>(height);
    Put64(b, kAvgTimePerFrameOffset, static_cast<std::uint64_t>(frameDuration));
    const std::size_t h = kVideoInfoHeaderOffset;
    Put32(b, h, kBitmapHeaderSize); // biSize
    Put32(b, h + kBiWidthOffset, static_cast<std::uint32_t>(bitmapWidth));
    Put32(b, h + kBiHeightOffset, static_cast<std::uint32_t>(height));
    b[h + kBiPlanesOffset] = 1;
    b[h + kBiBitCountOffset] = 16;
    Put32(b, h + kBiCompressionOffset, kFourccYuy2);
    Put32(b, h + kBiSizeImageOffset, imageBytes);
    return b;
}

DMO_MEDIA_TYPE MakeYuy2Type(std::vector<BYTE>& format, DWORD sampleBytes) {
    DMO_MEDIA_TYPE mt;
    std::memset(&mt, 0, sizeof mt);
    mt.majortype = ids::MEDIATYPE_Video;
    mt.subtype = ids::MEDIASUBTYPE_YUY2;
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = sampleBytes;
    mt.formattype = ids::FORMAT_VideoInfo;
    mt.cbFormat = static_cast<ULONG>(format.size());
    mt.pbFormat = format.data();
    return mt;
}

DmoStream::DmoStream(IMediaObject* dmo, FreeFn freeTaskMemory)
    : m_dmo(dmo), m_free(std::move(freeTaskMemory)) {}

void DmoStream::FreeType(DMO_MEDIA_TYPE& type) const {
    if (type.pbFormat)
        m_free(type.pbFormat);
    if (type.pUnk)
        type.pUnk->Release();
    std::memset(&type, 0, sizeof type);
}

void DmoStream::Configure(std::int32_t width, std::int32_t height, REFERENCE_TIME frameDuration,
                          std::int32_t stride) {
    if (stride == 0)
        stride = 2 * width;
    if (width <= 0 || height <= 0 || stride % 2 != 0 || stride / 2 < width ||
        static_cast<std::int64_t>(stride) * height > 0x7FFFFFFF)
        throw ToolError("no YUY2 picture is " + std::to_string(width) + "x" +
                        std::to_string(height) + " with lines " + std::to_string(stride) +
                        " bytes apart");
    const DWORD frameBytes = static_cast<DWORD>(stride) * static_cast<DWORD>(height);
    DWORD inputs = 0, outputs = 0;
    CheckHr(m_dmo->GetStreamCount(&inputs, &outputs), "asking the effect for its streams");
    if (inputs != 1 || outputs != 1)
        throw ToolError("the effect has " + std::to_string(inputs) + " input and " +
                        std::to_string(outputs) + " output streams; one of each is needed");

    // What the effect offers tells whether it takes YUY2 video at all.
    DMO_MEDIA_TYPE offer;
    std::memset(&offer, 0, sizeof offer);
    CheckHr(m_dmo->GetInputType(0, 0, &offer), "asking the effect for its input type");
    const bool yuy2 = GuidEquals(offer.majortype, ids::MEDIATYPE_Video) &&
                      GuidEquals(offer.subtype, ids::MEDIASUBTYPE_YUY2);
    FreeType(offer);
    if (!yuy2)
        throw ToolError("the effect does not offer YUY2 video");

    // A new picture on a stream that had one (a source that changes mode):
    // the effect judges a proposed input against the output type still set
    // and refuses a pair of two sizes, so what it holds of the old picture
    // and both old types go first. On a fresh effect these change nothing.
    m_dmo->Flush();
    m_dmo->FreeStreamingResources();
    m_dmo->SetOutputType(0, nullptr, DMO_SET_TYPEF_CLEAR);
    m_dmo->SetInputType(0, nullptr, DMO_SET_TYPEF_CLEAR);

    m_format = MakeYuy2VideoInfo(width, height, frameDuration, stride);
    DMO_MEDIA_TYPE input = MakeYuy2Type(m_format, frameBytes);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    CheckHr(m_dmo->SetInputType(0, &input, 0), "setting the input type (YUY2 " + size + ")");

    // The output offer follows the input type once that is set; take it, as
    // a host does, and fall back to our own when the effect offers nothing.
    std::memset(&offer, 0, sizeof offer);
    HRESULT hr = m_dmo->GetOutputType(0, 0, &offer);
    if (SUCCEEDED(hr) && offer.pbFormat) {
        hr = m_dmo->SetOutputType(0, &offer, 0);
        FreeType(offer);
    } else {
        FreeType(offer);
        DMO_MEDIA_TYPE output = MakeYuy2Type(m_format, frameBytes);
        hr = m_dmo->SetOutputType(0, &output, 0);
    }
    CheckHr(hr, "setting the output type (YUY2 " + size + ")");

    m_frameBytes = frameBytes;
    // `size_`, because `size` above is the picture's text for the messages.
    // The output type set is the effect's offer, whose sample size may be more
    // than the frame: the output buffer takes the larger.
    DWORD size_ = 0, alignment = 0;
    m_outputCapacity = m_frameBytes;
    if (SUCCEEDED(m_dmo->GetOutputSizeInfo(0, &size_, &alignment)) && size_ > m_outputCapacity)
        m_outputCapacity = size_;
    CheckHr(m_dmo->AllocateStreamingResources(), "preparing the effect for streaming");
}

FrameTime DmoStream::Transform(HostBuffer& in, const FrameTime& time, HostBuffer& out) {
    const DWORD flags =
        time.valid ? (DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH) : 0;
    CheckHr(m_dmo->ProcessInput(0, &in, flags, time.start, time.duration), "ProcessInput");

    FrameTime result;
    DWORD produced = 0;
    for (;;) {
        out.SetWindow(produced);
        DMO_OUTPUT_DATA_BUFFER record = {&out, 0, 0, 0};
        DWORD status = 0;
        const HRESULT hr = m_dmo->ProcessOutput(0, 1, &record, &status);
        CheckHr(hr, "ProcessOutput");
        if (hr == S_FALSE)
            break; // nothing more to give
        const DWORD chunk = out.Length();
        if (!result.valid && (record.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIME)) {
            result.valid = true;
            result.start = record.rtTimestamp;
            if (record.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH)
                result.duration = record.rtTimelength;
        }
        produced += chunk;
        if (!(record.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE))
            break;
        // An incomplete output that made no progress would repeat forever.
        if (chunk == 0)
            throw ToolError("the effect reports an incomplete output but makes no progress");
        if (produced >= out.Capacity())
            throw ToolError("the effect reports more output than a frame holds (" +
                            std::to_string(produced) + " bytes so far)");
    }
    out.SetWindow(0);
    out.SetLengthDirect(produced);

    if (in.Outstanding() != 0) {
        // It should have let go of a fully used input; make it.
        m_dmo->Flush();
        if (in.Outstanding() != 0)
            throw ToolError("the effect keeps holding a finished input buffer");
    }
    if (produced != in.Length())
        throw ToolError("the effect gave " + std::to_string(produced) + " bytes for a frame of " +
                        std::to_string(in.Length()));
    return result;
}

void DmoStream::Finish() {
    m_dmo->Flush();
    m_dmo->FreeStreamingResources();
}

} // namespace lumisect::host
