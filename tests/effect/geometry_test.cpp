/*
 * Checks the arithmetic behind the effect without building an effect: which bytes of a line are
 * processed for a given Scale, and which luma bits an Intensity keeps. Tables of cases feed one
 * parameterized test for each of the two questions, with values in range and out of range in
 * separate tables. A sweep over widths and scales then checks the rule the buffer loops depend on,
 * that the stretch ends exactly where the line ends.
 */
#include "effect/geometry.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>

namespace lumisect {
namespace {

// Scale is a percentage and width is in pixels, while start and length are bytes within one line.
struct GeometryCase {
    std::int32_t scale;
    std::int32_t width;
    std::uint16_t bitCount;
    std::uint32_t start;
    std::uint32_t length;
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside the type;
// without it a failing case is printed as raw bytes.
void PrintTo(const GeometryCase& c, std::ostream* os) {
    *os << "scale " << c.scale << ", width " << c.width << ", bits " << c.bitCount;
}

class GeometryTable : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryTable, StretchFromScale) {
    const GeometryCase& c = GetParam();
    const LineGeometry g = ComputeLineGeometry(c.scale, c.width, c.bitCount);
    EXPECT_EQ(g.start, c.start) << "scale " << c.scale << " width " << c.width;
    EXPECT_EQ(g.length, c.length) << "scale " << c.scale << " width " << c.width;
}

// The pixels to process are cut to a whole number, and the start is then rounded down to 8 bytes.
// At width 720 and Scale 99 that is 712 pixels, leaving 8, so the start is 16. At width 640 it is
// 633, leaving 7 pixels or 14 bytes, so the start is 8. The rounding also leaves 4 bytes to
// process at width 722 and Scale 0.
INSTANTIATE_TEST_SUITE_P(Yuy2, GeometryTable,
                         ::testing::Values(
                             // Width 720: line of 1440 bytes.
                             GeometryCase{0, 720, 16, 1440, 0}, GeometryCase{1, 720, 16, 1424, 16},
                             GeometryCase{13, 720, 16, 1248, 192},
                             GeometryCase{33, 720, 16, 960, 480},
                             GeometryCase{50, 720, 16, 720, 720},
                             GeometryCase{99, 720, 16, 16, 1424},
                             GeometryCase{100, 720, 16, 0, 1440},
                             // Width 722: the line is not a multiple of 8 bytes.
                             GeometryCase{0, 722, 16, 1440, 4}, GeometryCase{50, 722, 16, 720, 724},
                             GeometryCase{100, 722, 16, 0, 1444},
                             // Small and odd widths.
                             GeometryCase{33, 100, 16, 128, 72}, GeometryCase{99, 100, 16, 0, 200},
                             GeometryCase{99, 640, 16, 8, 1272}, GeometryCase{50, 3, 16, 0, 6},
                             GeometryCase{100, 1, 16, 0, 2}, GeometryCase{0, 0, 16, 0, 0},
                             // No type yet: bit count 0.
                             GeometryCase{100, 720, 0, 0, 0}, GeometryCase{50, 0, 0, 0, 0}));

// INT_MAX pixels of 16 bits take 4294967294 bytes, which just fits in 32 bits; at 24 bits they
// would take 6442450941, which does not.
INSTANTIATE_TEST_SUITE_P(OutOfRange, GeometryTable,
                         ::testing::Values(
                             // Scale is clamped to 0..100, so the stretch stays inside the line.
                             GeometryCase{101, 720, 16, 0, 1440},
                             GeometryCase{INT_MAX, 720, 16, 0, 1440},
                             GeometryCase{-1, 720, 16, 1440, 0},
                             GeometryCase{INT_MIN, 720, 16, 1440, 0},
                             // A negative width counts as no picture.
                             GeometryCase{50, -720, 16, 0, 0},
                             // Products that would overflow 32 bits stay exact.
                             GeometryCase{100, INT_MAX, 8, 0, static_cast<std::uint32_t>(INT_MAX)},
                             GeometryCase{100, INT_MAX, 16, 0, 4294967294u},
                             // A line longer than 32 bits of bytes is refused as empty.
                             GeometryCase{100, INT_MAX, 24, 0, 0}));

// The sum is taken in 64 bits so that a wrapped 32-bit result cannot pass. Scales from -5 to 105
// take in the clamping at both ends.
TEST(Geometry, StretchNeverLeavesTheLine) {
    for (std::int32_t width : {0, 1, 2, 3, 7, 8, 9, 100, 719, 720, 721, 722, 1920, 3840}) {
        for (std::int32_t scale = -5; scale <= 105; ++scale) {
            const LineGeometry g = ComputeLineGeometry(scale, width, 16);
            EXPECT_EQ(g.start % 8, 0u);
            EXPECT_EQ(std::uint64_t{g.start} + g.length, std::uint64_t(2 * width))
                << "scale " << scale << " width " << width;
        }
    }
}

struct MaskCase {
    std::int32_t intensity;
    std::uint8_t mask;
};

void PrintTo(const MaskCase& c, std::ostream* os) {
    *os << "intensity " << c.intensity;
}

class MaskTable : public ::testing::TestWithParam<MaskCase> {};

// In the pattern the mask goes to the even bytes, which are luma in YUY2, and the odd bytes stay
// 0xFF so that chroma passes.
TEST_P(MaskTable, MaskByteAndPattern) {
    const MaskCase& c = GetParam();
    EXPECT_EQ(LumaMaskByte(c.intensity), c.mask) << "intensity " << c.intensity;
    std::uint8_t pattern[8];
    FillLumaMask(pattern, c.intensity);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(pattern[i], i % 2 ? 0xFF : c.mask) << "byte " << i;
}

// One more low bit is dropped for every 13 steps of Intensity, and the cases sit on both sides of
// each change: 12 / 13 is 0 and gives 0xFF, 13 gives 0xFE, and 100 / 13 is 7 and gives 0x80.
INSTANTIATE_TEST_SUITE_P(
    Declared, MaskTable,
    ::testing::Values(MaskCase{0, 0xFF}, MaskCase{12, 0xFF}, MaskCase{13, 0xFE}, MaskCase{25, 0xFE},
                      MaskCase{26, 0xFC}, MaskCase{38, 0xFC}, MaskCase{39, 0xF8},
                      MaskCase{50, 0xF8}, MaskCase{51, 0xF8}, MaskCase{52, 0xF0},
                      MaskCase{64, 0xF0}, MaskCase{65, 0xE0}, MaskCase{77, 0xE0},
                      MaskCase{78, 0xC0}, MaskCase{90, 0xC0}, MaskCase{91, 0x80},
                      MaskCase{100, 0x80}));

// Intensity is not clamped as Scale is. The expected values fit a shift count taken modulo 32: 104
// / 13 is 8 and clears the byte, 416 / 13 is 32, which acts as 0, and -12 / 13 truncates to 0.
INSTANTIATE_TEST_SUITE_P(OutOfRange, MaskTable,
                         ::testing::Values(MaskCase{101, 0x80}, MaskCase{103, 0x80},
                                           MaskCase{104, 0x00}, MaskCase{116, 0x00},
                                           MaskCase{-1, 0xFF}, MaskCase{-12, 0xFF},
                                           MaskCase{-13, 0x00}, MaskCase{416, 0xFF},
                                           MaskCase{INT_MIN, 0x00}, MaskCase{INT_MAX, 0x00}));

} // namespace
} // namespace lumisect
