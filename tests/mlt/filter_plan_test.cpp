// The filter's arithmetic: how MLT's images go to the effect and what a
// property is worth on a frame.
#include "mlt/filter_plan.h"

#include <gtest/gtest.h>

namespace {

using lumisect::mlt::PlanImage;

TEST(MltImagePlan, EvenWidthsGoWholeOddOnesLineByLine) {
    struct Case {
        int width, height, stride, effectStride;
        bool lineByLine;
    };
    // Both strides are bytes per line: the image's is 2 x width, the effect's is rounded up to
    // whole four-byte pixel pairs, so 33 pixels give 66 and (33 + 1) / 2 * 4 = 68. They differ at
    // odd widths, where lineByLine is expected.
    const Case cases[] = {{1920, 1080, 3840, 3840, false},
                          {2, 1, 4, 4, false},
                          {33, 5, 66, 68, true},
                          {1, 3, 2, 4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto plan = PlanImage(c.width, c.height);
        EXPECT_TRUE(plan.valid);
        EXPECT_EQ(plan.stride, c.stride);
        EXPECT_EQ(plan.effectStride, c.effectStride);
        EXPECT_EQ(plan.lineByLine, c.lineByLine);
    }
}

TEST(MltImagePlan, PicturesTheEffectCannotTakeAreRefused) {
    EXPECT_FALSE(PlanImage(0, 10).valid);
    EXPECT_FALSE(PlanImage(10, 0).valid);
    EXPECT_FALSE(PlanImage(-2, 10).valid);
    // More than 32 bits of bytes.
    EXPECT_FALSE(PlanImage(65536, 32769).valid);
    // At two bytes a pixel this is 131072 x 32767 = 4294836224 bytes, one line short of 2^32; the
    // refused height above is one line past it.
    EXPECT_TRUE(PlanImage(65536, 32767).valid);
}

TEST(MltValueOnFrame, UnsetTakesTheStoredValueSetIsClamped) {
    using lumisect::mlt::ValueOnFrame;
    EXPECT_EQ(ValueOnFrame(std::nullopt, 37), 37);
    EXPECT_EQ(ValueOnFrame(50, 37), 50);
    // Zero counts as set, so it must not fall back to the stored 37.
    EXPECT_EQ(ValueOnFrame(0, 37), 0);
    EXPECT_EQ(ValueOnFrame(-5, 37), 0);
    EXPECT_EQ(ValueOnFrame(250, 37), 100);
}

} // namespace
