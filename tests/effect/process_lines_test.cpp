// The buffer loops over whole buffers at every vector level, against a model
// computed from Scale, width and Intensity alone: lines back to back (one
// stretch), padded strides, line lengths that are not whole 8-byte steps,
// unequal strides, in place, and partial takes through ProcessOutput whose
// output capacity is not a whole number of lines. Destinations end where a
// no-access page begins, so a write past them faults.
#include "cpu/machine_level.h"
#include "support/expected_picture.h"
#include "support/media_buffer.h"
#include "support/random_bytes.h"
#include "support/test_effect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace lumisect {
namespace {

using testing::GiveYuy2Geometry;
using testing::GuardedBytes;
using testing::MakeEffect;
using testing::RandomBytes;
using testing::SetIntensity;
using testing::SetScale;
using testing::TestBuffer;

// One line of the picture, posterized from `src` into `dst`.
void PutLine(const testing::ExpectedPicture& look, const BYTE* src, BYTE* dst) {
    const auto line = look.Line(src);
    std::copy(line.begin(), line.end(), dst);
}

struct Shape {
    const char* name;
    LONG width;
    LONG inStride, outStride; // 0: 2 * width
    DWORD lines;
    DWORD extra; // source bytes after the whole lines
};

const Shape kShapes[] = {
    {"BackToBack720", 720, 0, 0, 6, 0},     {"BackToBackHalfLineMore", 720, 0, 0, 3, 720},
    {"OddSteps725", 725, 0, 0, 5, 3},       {"Narrow13", 13, 0, 0, 9, 5},
    {"Padded722", 722, 1472, 1472, 4, 9},   {"Padded13", 13, 32, 32, 7, 0},
    {"WiderOutput", 720, 1440, 1600, 4, 0}, {"WiderInput", 720, 1600, 1456, 4, 100},
};

class ProcessLinesAtLevel
    : public ::testing::TestWithParam<std::tuple<VectorLevel, bool, Shape, LONG>> {
protected:
    void SetUp() override {
        const std::string why = testing::WhyLevelCannotRun(std::get<0>(GetParam()));
        if (!why.empty())
            GTEST_SKIP() << why;
        const auto& [level, lift, shape, scale] = GetParam();
        testing::ScopedVectorLevel scoped(level);
        effect = MakeEffect(lift);
        ASSERT_EQ(effect->VectorKernels().level, level) << "the level that runs";
        GiveYuy2Geometry(*effect, shape.width, LONG(shape.lines));
        inStride = shape.inStride ? shape.inStride : 2 * shape.width;
        outStride = shape.outStride ? shape.outStride : 2 * shape.width;
        effect->m_stride[0] = inStride;
        effect->m_stride[1] = outStride;
        SetScale(*effect, scale);
        SetIntensity(*effect, 100);
        look = {.scale = scale, .width = shape.width, .intensity = 100, .lift = lift};
    }
    std::unique_ptr<testing::TestEffect> effect;
    LONG inStride = 0, outStride = 0;
    testing::ExpectedPicture look{};
};

TEST_P(ProcessLinesAtLevel, BufferAgainstTheModel) {
    const Shape& shape = std::get<2>(GetParam());
    const DWORD srcLength = shape.lines * DWORD(inStride) + shape.extra;
    const DWORD capacity = shape.lines * DWORD(outStride) + shape.extra;
    const auto src = RandomBytes(srcLength, shape.width * 7 + std::get<3>(GetParam()));
    const auto before = RandomBytes(capacity, 99);
    GuardedBytes dst(capacity);
    ASSERT_TRUE(dst.data());
    std::memcpy(dst.data(), before.data(), capacity);

    std::vector<BYTE> want = before;
    DWORD wantWritten = 0;
    if (inStride == outStride) {
        // Everything is handed on; the stretches of whole lines are posterized.
        std::copy(src.begin(), src.end(), want.begin());
        for (DWORD i = 0; i < shape.lines; ++i)
            PutLine(look, src.data() + i * inStride, want.data() + i * outStride);
        wantWritten = srcLength;
    } else {
        // Whole output lines: the picture, the input's padding, then black.
        for (DWORD i = 0; i < shape.lines; ++i) {
            BYTE* w = want.data() + i * outStride;
            const BYTE* s = src.data() + i * inStride;
            PutLine(look, s, w);
            for (LONG k = 2 * look.width; k < outStride; ++k)
                w[k] = k < inStride ? s[k] : (k % 2 ? 0x80 : 0x10);
        }
        wantWritten = shape.lines * DWORD(outStride);
    }
    DWORD written = 0;
    ASSERT_EQ(effect->ProcessLines(dst.data(), capacity, const_cast<BYTE*>(src.data()), srcLength,
                                   &written),
              S_OK);
    EXPECT_EQ(written, wantWritten);
    EXPECT_EQ(std::vector<BYTE>(dst.data(), dst.data() + capacity), want);

    // In place: the stretches of whole lines change, nothing else.
    if (inStride != outStride)
        return;
    GuardedBytes inPlace(srcLength);
    ASSERT_TRUE(inPlace.data());
    std::memcpy(inPlace.data(), src.data(), srcLength);
    std::vector<BYTE> wantInPlace = src;
    for (DWORD i = 0; i < shape.lines; ++i)
        PutLine(look, src.data() + i * inStride, wantInPlace.data() + i * inStride);
    ASSERT_EQ(effect->Process(srcLength, inPlace.data(), 0, 0), S_OK);
    EXPECT_EQ(std::vector<BYTE>(inPlace.data(), inPlace.data() + srcLength), wantInPlace);
}

TEST_P(ProcessLinesAtLevel, PartialTakesHandOnWholeLines) {
    // Output buffers of two and a half output lines: each output takes two
    // whole lines and leaves the bytes past them alone.
    const Shape& shape = std::get<2>(GetParam());
    const DWORD srcLength = shape.lines * DWORD(inStride);
    const auto src = RandomBytes(srcLength, shape.width + 5);
    TestBuffer in(srcLength);
    in.Fill(src);
    ASSERT_EQ(effect->ProcessInput(0, &in, 0, 0, 0), S_OK);
    const DWORD capacity = 2 * DWORD(outStride) + DWORD(outStride) / 2;
    for (DWORD line = 0; line < shape.lines; line += 2) {
        TestBuffer out(capacity);
        const auto before = RandomBytes(capacity, line);
        out.Fill(before);
        DMO_OUTPUT_DATA_BUFFER buffer = {};
        buffer.pBuffer = &out;
        DWORD status = 0;
        ASSERT_EQ(effect->ProcessOutput(0, 1, &buffer, &status), S_OK) << "line " << line;
        const DWORD lines = std::min<DWORD>(2, shape.lines - line);
        ASSERT_EQ(out.length(), lines * DWORD(outStride)) << "line " << line;
        std::vector<BYTE> want = before;
        for (DWORD i = 0; i < lines; ++i) {
            BYTE* w = want.data() + i * outStride;
            const BYTE* s = src.data() + (line + i) * inStride;
            PutLine(look, s, w);
            for (LONG k = 2 * look.width; k < outStride; ++k)
                w[k] = k < inStride ? s[k] : (k % 2 ? 0x80 : 0x10);
        }
        EXPECT_EQ(out.AllBytes(), want) << "output from line " << line;
        EXPECT_EQ((buffer.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) != 0,
                  line + lines < shape.lines);
    }
}

INSTANTIATE_TEST_SUITE_P(LevelsKernelsShapes, ProcessLinesAtLevel,
                         ::testing::Combine(::testing::ValuesIn(kVectorLevels), ::testing::Bool(),
                                            ::testing::ValuesIn(kShapes),
                                            ::testing::Values(100, 50, 37, 0)),
                         [](const auto& info) {
                             return std::string(VectorLevelName(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "Lift" : "Mask") +
                                    std::get<2>(info.param).name + "Scale" +
                                    std::to_string(std::get<3>(info.param));
                         });

} // namespace
} // namespace lumisect
