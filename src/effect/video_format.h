// Reading and judging YUY2 video types as plain data: where a format block
// keeps its bitmap header and rectangles, which blocks make sense, and whether
// an input and an output type fit each other.
#pragma once

#include "platform/dmo.h"
#include "platform/video_info.h"

#include <cstdint>

namespace lumisect {

// The fields of a VIDEOINFOHEADER or VIDEOINFOHEADER2 block that the effect
// reads, and where they were found.
struct VideoFormat {
    std::uint32_t headerOffset; // of the BITMAPINFOHEADER in the block
    std::int32_t sourceRight;
    std::int32_t sourceBottom;
    std::int32_t targetRight;
    std::int32_t targetBottom;
    std::int32_t width;  // biWidth
    std::int32_t height; // biHeight; negative for a top-down picture
    std::uint16_t bitCount;

    // |biHeight|; never INT_MIN once ReadVideoFormat accepted the block.
    std::int32_t AbsHeight() const { return height < 0 ? -height : height; }
    // Bytes from one line to the next, biBitCount x biWidth / 8, not rounded.
    std::int32_t Stride() const;
    // The picture width and height a stream of this format records: the
    // rectangle's right and bottom edge, or the header's where that edge is 0.
    std::int32_t WidthFrom(std::int32_t right) const { return right ? right : width; }
    std::int32_t HeightFrom(std::int32_t bottom) const { return bottom ? bottom : AbsHeight(); }
};

// The offset of the bitmap header for an accepted format type whose block is
// large enough, or 0 when the format type or its size is refused.
std::uint32_t BitmapHeaderOffset(const GUID& formattype, ULONG cbFormat);

// Reads the block of `type` into `format`. False, with `format` untouched, for
// an unknown format type, a missing or short block, rectangles reaching past
// the header's picture, and numbers that make no picture: a width, stride or
// rectangle edge below 1 (edges: below 0), a biHeight of INT_MIN, or
// biBitCount x biWidth beyond 32 bits.
bool ReadVideoFormat(const DMO_MEDIA_TYPE& type, VideoFormat* format);

// True when the major type and subtype are video and YUY2.
bool IsYuy2Video(const DMO_MEDIA_TYPE& type);

// The pair rules for a proposed type against the other stream's stored type.
// `otherIsOutput` names the sides; `recordedBitCount` is the bit count of the
// type recorded last. Returns S_OK or DMO_E_TYPE_NOT_ACCEPTED.
HRESULT CheckVideoPair(const DMO_MEDIA_TYPE& proposed, const DMO_MEDIA_TYPE& other,
                       bool otherIsOutput, std::uint16_t recordedBitCount);

} // namespace lumisect
