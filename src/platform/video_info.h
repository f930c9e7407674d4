// The published layout of the VIDEOINFOHEADER and VIDEOINFOHEADER2 format
// blocks of a video media type: byte offsets of the fields the effect and its
// hosts read or write, the same in both builds.
#pragma once

#include <cstdint>

namespace lumisect {

inline constexpr std::uint32_t kVideoInfoSize = 88;   // VIDEOINFOHEADER
inline constexpr std::uint32_t kVideoInfo2Size = 112; // VIDEOINFOHEADER2

// The same in both block layouts up to the bitmap header.
inline constexpr std::uint32_t kSourceRectOffset = 0;
inline constexpr std::uint32_t kTargetRectOffset = 16;
inline constexpr std::uint32_t kRectRightOffset = 8;
inline constexpr std::uint32_t kRectBottomOffset = 12;
inline constexpr std::uint32_t kAvgTimePerFrameOffset = 40;
inline constexpr std::uint32_t kVideoInfoHeaderOffset = 48;
inline constexpr std::uint32_t kVideoInfo2HeaderOffset = 72;

// The BITMAPINFOHEADER, from its own start.
inline constexpr std::uint32_t kBitmapHeaderSize = 40;
inline constexpr std::uint32_t kBiWidthOffset = 4;
inline constexpr std::uint32_t kBiHeightOffset = 8;
inline constexpr std::uint32_t kBiPlanesOffset = 12;
inline constexpr std::uint32_t kBiBitCountOffset = 14;
inline constexpr std::uint32_t kBiCompressionOffset = 16;
inline constexpr std::uint32_t kBiSizeImageOffset = 20;

// biCompression of packed YUY2: the characters 'Y' 'U' 'Y' '2'.
inline constexpr std::uint32_t kFourccYuy2 = 0x32595559;

} // namespace lumisect
