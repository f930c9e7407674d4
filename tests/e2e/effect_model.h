// The effect's arithmetic, written out independently of the module, and the
// frames the test source sends: what a host must get back, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumisect::e2e {

// Bytes per YUY2 line of a picture `width` pixels wide.
constexpr std::uint32_t LineBytes(std::int32_t width) {
    return static_cast<std::uint32_t>(width) * 2;
}

// Where a line's processed stretch starts: the pixels left of the Scale per
// cent on the right stay, rounded down to whole 8-byte groups.
constexpr std::uint32_t ProcessStart(std::int32_t scale, std::int32_t width) {
    const std::int32_t kept = width - scale * width / 100;
    return (static_cast<std::uint32_t>(kept) * 2) & ~7u;
}

// The luma mask: 0xFF less its Intensity / 13 low bits.
constexpr std::uint8_t LumaMask(std::int32_t intensity) {
    const int shift = (intensity / 13) & 31;
    return shift >= 8 ? 0 : static_cast<std::uint8_t>((0xFF >> shift) << shift);
}

// Every x86 processor these builds run on has MMX, so the effect uses its
// MMX arithmetic: the cleared luma is lifted by just under half a step.
constexpr std::uint8_t PosterizeLuma(std::uint8_t luma, std::uint8_t mask) {
    return static_cast<std::uint8_t>((luma & mask) + ((0xFF - mask) >> 1));
}

// Byte `index` of frame `frame` as the source sends it: differs from frame
// to frame and runs through every value within one.
constexpr std::uint8_t SourceByte(std::uint32_t frame, std::size_t index) {
    return static_cast<std::uint8_t>(index * 7 + (index >> 8) * 3 + frame * 29 + 5);
}

// The byte the effect makes of it, at `offset` into its line.
constexpr std::uint8_t ExpectedByte(std::uint8_t in, std::uint32_t offset, std::uint32_t start,
                                    std::uint8_t mask) {
    return offset >= start && offset % 2 == 0 ? PosterizeLuma(in, mask) : in;
}

static_assert(ProcessStart(50, 720) == 720 && ProcessStart(1, 720) == 1424);
static_assert(ProcessStart(33, 100) == 128 && ProcessStart(99, 100) == 0);
static_assert(LumaMask(12) == 0xFF && LumaMask(50) == 0xF8 && LumaMask(100) == 0x80);
static_assert(PosterizeLuma(0x7F, 0x80) == 0x3F && PosterizeLuma(0xFF, 0xF8) == 0xFB);

} // namespace lumisect::e2e
