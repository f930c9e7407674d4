// What the effect must make of a YUY2 picture, worked out from Scale, the
// picture width and Intensity by the effect's rules, byte by byte and without
// any of the code under test, so that a wrong stretch, mask or kernel choice
// in the object fails instead of being copied into the expectation.
//
//   const ExpectedPicture look{.scale = 50, .width = 720, .intensity = 100, .lift = mmx};
//   EXPECT_EQ(output, look.Frame(input, 1440));
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumisect::testing {

struct Stretch {
    std::uint32_t start;  // bytes into the line
    std::uint32_t length; // bytes, to the end of the picture line
};

// The processed stretch of a line of `width` pixels at 2 bytes a pixel, for a
// Scale of 0 to 100: the rightmost Scale per cent of the pixels (truncated),
// its start moved left to a multiple of 8 bytes, up to the line's end.
inline Stretch ExpectedStretch(std::int64_t scale, std::int64_t width) {
    const std::int64_t processed = scale * width / 100;
    const std::int64_t untouched = width - processed;
    const std::int64_t start = 2 * untouched / 8 * 8;
    return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(2 * width - start)};
}

// 0xFF with its low (Intensity / 13) bits cleared, counted modulo 32; no bit
// is left from 8 on.
inline std::uint8_t ExpectedMaskByte(std::int32_t intensity) {
    const unsigned bits = static_cast<unsigned>(intensity / 13) & 31u;
    return bits >= 8 ? 0 : static_cast<std::uint8_t>(0xFFu << bits);
}

// One luma byte: the low bits cleared and, with `lift`, just under half a
// step added back.
inline std::uint8_t ExpectedLuma(std::uint8_t y, std::uint8_t mask, bool lift) {
    const unsigned masked = y & mask;
    const unsigned sum = lift ? masked + ((0xFFu - mask) >> 1) : masked;
    return static_cast<std::uint8_t>(sum > 0xFF ? 0xFF : sum);
}

struct ExpectedPicture {
    std::int32_t scale = 100;
    std::int32_t width = 0; // pixels of the input picture
    std::int32_t intensity = 100;
    bool lift = false; // the processor has MMX: the lifting kernel
    bool enabled = true;

    // One line: luma bytes (the even ones) inside the stretch changed, every
    // other byte as it was. `src` holds at least the picture line.
    std::vector<std::uint8_t> Line(const std::uint8_t* src) const {
        const std::size_t bytes = 2 * static_cast<std::size_t>(width);
        std::vector<std::uint8_t> out(src, src + bytes);
        if (!enabled)
            return out;
        const Stretch s = ExpectedStretch(scale, width);
        const std::uint8_t mask = ExpectedMaskByte(intensity);
        for (std::size_t i = s.start; i < std::size_t{s.start} + s.length; i += 2)
            out[i] = ExpectedLuma(src[i], mask, lift);
        return out;
    }

    // A buffer of lines `stride` bytes apart: each whole line as Line() says,
    // the bytes past the picture in a line and a tail shorter than a stride
    // as they were.
    std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& in, std::size_t stride) const {
        std::vector<std::uint8_t> out = in;
        for (std::size_t at = 0; stride && at + stride <= in.size(); at += stride) {
            const auto line = Line(in.data() + at);
            std::copy(line.begin(), line.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return out;
    }
};

} // namespace lumisect::testing
