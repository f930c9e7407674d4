/*
 * Turns the format block of a DMO media type into plain numbers and decides whether a proposed
 * type is acceptable. BitmapHeaderOffset settles where the bitmap header lies and whether the
 * block reaches its end; ReadVideoFormat relies on that before it touches a field, and
 * CheckVideoPair uses both to compare the two streams. No state is kept, so an answer depends only
 * on the arguments.
 */
#include "effect/video_format.h"

#include "platform/published_ids.h"

#include <climits>
#include <cstring>

namespace lumisect {
namespace {

// Format blocks carry no alignment promise.
std::int32_t ReadLong(const BYTE* block, std::uint32_t offset) {
    std::int32_t v;
    std::memcpy(&v, block + offset, sizeof(v));
    return v;
}

std::uint16_t ReadWord(const BYTE* block, std::uint32_t offset) {
    std::uint16_t v;
    std::memcpy(&v, block + offset, sizeof(v));
    return v;
}

bool IsSet(const DMO_MEDIA_TYPE& type) {
    return !IsNullGuid(type.majortype);
}

} // namespace

std::int32_t VideoFormat::Stride() const {
    // The product is formed in 64 bits, so the multiplication itself cannot overflow. 16 bits at a
    // width of 720 give 11520, shifted to 1440 bytes.
    return static_cast<std::int32_t>(static_cast<std::int64_t>(bitCount) * width >> 3);
}

std::uint32_t BitmapHeaderOffset(const GUID& formattype, ULONG cbFormat) {
    std::uint32_t offset = 0;
    if (GuidEquals(formattype, ids::FORMAT_VideoInfo))
        offset = kVideoInfoHeaderOffset;
    else if (GuidEquals(formattype, ids::FORMAT_VideoInfo2))
        offset = kVideoInfo2HeaderOffset;
    // A block that ends inside the header is refused here, so callers can read the rectangles and
    // each header field without another length check. The rectangles lie before the header in both
    // layouts.
    if (offset == 0 || cbFormat < offset + kBitmapHeaderSize)
        return 0;
    return offset;
}

bool ReadVideoFormat(const DMO_MEDIA_TYPE& type, VideoFormat* format) {
    const std::uint32_t offset = BitmapHeaderOffset(type.formattype, type.cbFormat);
    if (offset == 0 || !type.pbFormat)
        return false;
    const BYTE* block = type.pbFormat;
    const BYTE* header = block + offset;
    VideoFormat f;
    f.headerOffset = offset;
    f.sourceRight = ReadLong(block, kSourceRectOffset + kRectRightOffset);
    f.sourceBottom = ReadLong(block, kSourceRectOffset + kRectBottomOffset);
    f.targetRight = ReadLong(block, kTargetRectOffset + kRectRightOffset);
    f.targetBottom = ReadLong(block, kTargetRectOffset + kRectBottomOffset);
    f.width = ReadLong(header, kBiWidthOffset);
    f.height = ReadLong(header, kBiHeightOffset);
    f.bitCount = ReadWord(header, kBiBitCountOffset);

    // Numbers that describe no picture would give a stride of 0 or below, or
    // one that wrapped, and the line loops would leave the buffers.
    if (f.height == INT_MIN || f.width <= 0)
        return false;
    // The product is tested before the division by 8: 32 bits at a width of 100000000 is refused,
    // though its stride would fit. Stride() can still be 0 for a positive width, as with 1 bit and
    // 7 pixels, where 7 >> 3 is 0.
    if (static_cast<std::int64_t>(f.bitCount) * f.width > INT32_MAX || f.Stride() <= 0)
        return false;
    if (f.sourceRight < 0 || f.targetRight < 0 || f.sourceBottom < 0 || f.targetBottom < 0)
        return false;

    // The larger edge of the two rectangles decides. An edge of 0 passes and later stands for the
    // header's own size.
    const std::int32_t right = f.sourceRight > f.targetRight ? f.sourceRight : f.targetRight;
    const std::int32_t bottom = f.sourceBottom > f.targetBottom ? f.sourceBottom : f.targetBottom;
    if (right > f.width || bottom > f.AbsHeight())
        return false;
    *format = f;
    return true;
}

bool IsYuy2Video(const DMO_MEDIA_TYPE& type) {
    return GuidEquals(type.majortype, ids::MEDIATYPE_Video) &&
           GuidEquals(type.subtype, ids::MEDIASUBTYPE_YUY2);
}

HRESULT CheckVideoPair(const DMO_MEDIA_TYPE& proposed, const DMO_MEDIA_TYPE& other,
                       bool otherIsOutput, std::uint16_t recordedBitCount) {
    constexpr HRESULT refuse = DMO_E_TYPE_NOT_ACCEPTED;
    if (!proposed.bFixedSizeSamples)
        return refuse;
    if (proposed.bTemporalCompression == 1)
        return refuse;
    if (!IsYuy2Video(proposed))
        return refuse;
    if (BitmapHeaderOffset(proposed.formattype, proposed.cbFormat) == 0)
        return refuse;
    // With no type on the other stream there is nothing to compare, so the proposal passes on its
    // format type and block size; the numbers inside are read only for a pair.
    if (!IsSet(other))
        return S_OK;
    if (!GuidEquals(other.majortype, proposed.majortype) ||
        !GuidEquals(other.subtype, proposed.subtype))
        return refuse;

    // The size rules below have a direction, so the two types are first sorted into input and
    // output, whichever of them is the proposal.
    const DMO_MEDIA_TYPE& inputSide = otherIsOutput ? proposed : other;
    const DMO_MEDIA_TYPE& outputSide = otherIsOutput ? other : proposed;
    VideoFormat in, out;
    if (!ReadVideoFormat(inputSide, &in) || !ReadVideoFormat(outputSide, &out))
        return refuse;
    if (out.bitCount != recordedBitCount)
        return refuse;
    // The output may be wider than the input but not narrower. An input edge of 0 with a header
    // width of 720 counts as 720 and is refused against an output edge of 704.
    if (in.WidthFrom(in.targetRight) > out.WidthFrom(out.targetRight))
        return refuse;
    if (in.HeightFrom(in.targetBottom) > out.HeightFrom(out.targetBottom))
        return refuse;
    // A dimension that both sides give only through the header must agree.
    if (in.targetRight == 0 && out.targetRight == 0 && in.width != out.width)
        return refuse;
    if (in.targetBottom == 0 && out.targetBottom == 0 && in.AbsHeight() != out.AbsHeight())
        return refuse;
    return S_OK;
}

} // namespace lumisect
