// Every level of the kernels against the scalar reference, over random lines
// of many lengths and misalignments and over random runs of lines, with guard
// bytes around the destination so that a write outside the stretch is caught.
// A level the machine lacks is reported as skipped, not run at a lower one.
#include "cpu/machine_level.h"
#include "effect/geometry.h"
#include "effect/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace lumisect {
namespace {

// Fixture that runs its tests once per vector level. SetUp asks the machine first and skips with
// the reason, so no test body reaches a kernel whose instructions the processor can't execute. The
// bodies then take their kernel table from K().
class KernelLevel : public ::testing::TestWithParam<VectorLevel> {
protected:
    void SetUp() override {
        const std::string why = testing::WhyLevelCannotRun(GetParam());
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    // KernelsForLevel may answer with a lower level than asked, which would quietly test the wrong
    // code, so the level and name are checked on each fetch. These are EXPECT and not ASSERT
    // because a fatal gtest assertion can only be used in a function returning void.
    const LineKernels& K() const {
        const LineKernels& k = KernelsForLevel(GetParam());
        EXPECT_EQ(k.level, GetParam());
        EXPECT_STREQ(k.name, VectorLevelName(GetParam()));
        return k;
    }
};

// Fixed bytes worked out by hand, so that this test doesn't lean on the scalar kernels. At
// intensity 100 the mask keeps only the top bit of a luma byte, and luma sits at the even
// positions.
TEST_P(KernelLevel, ReferenceBytesOfAnEightPixelLine) {
    const std::uint8_t in[16] = {0x00, 0x80, 0x7F, 0x80, 0x80, 0x80, 0xFF, 0x80,
                                 0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
    // Luma 0x7F loses all its set bits and becomes 0x00, while 0xFF becomes 0x80. The odd bytes
    // are chroma and come through unchanged.
    const std::uint8_t plain[16] = {0x00, 0x80, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80,
                                    0x00, 0x10, 0x00, 0x30, 0x00, 0x50, 0x00, 0x70};
    // The same masked luma plus 63: 0x00 becomes 0x3F and 0x80 becomes 0xBF.
    const std::uint8_t lift[16] = {0x3F, 0x80, 0x3F, 0x80, 0xBF, 0x80, 0xBF, 0x80,
                                   0x3F, 0x10, 0x3F, 0x30, 0x3F, 0x50, 0x3F, 0x70};
    std::uint8_t pattern[8];
    FillLumaMask(pattern, 100);
    const LineKernels& k = K();
    std::uint8_t out[16];
    k.mask(in, out, 16, pattern);
    EXPECT_EQ(0, std::memcmp(out, plain, 16));
    k.lift(in, out, 16, pattern);
    EXPECT_EQ(0, std::memcmp(out, lift, 16));
}

// The lift is half of the largest value the mask can drop, rounded down. For 0xF0 that is 15 / 2 =
// 7, and for 0xFE it is 1 / 2 = 0. The sum can't pass 255: with mask 0x80 the largest result is
// 128 + 63 = 191.
TEST(Kernels, LiftPerMaskByte) {
    // Mask byte -> the lift that the lift kernel adds to a luma byte.
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {{0xFF, 0},  {0xFE, 0},  {0xFC, 1},
                                                           {0xF8, 3},  {0xF0, 7},  {0xE0, 15},
                                                           {0xC0, 31}, {0x80, 63}, {0x00, 127}};
    for (auto [m, lift] : cases) {
        // Chroma positions hold 0xFF, which keeps every bit, and LiftPattern must answer with 0
        // there so that nothing is added either.
        const std::uint8_t p[8] = {m, 0xFF, m, 0xFF, m, 0xFF, m, 0xFF};
        std::uint8_t h[8];
        LiftPattern(p, h);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(h[i], i % 2 ? 0 : lift) << "mask " << int(m);
        for (int y = 0; y < 256; ++y) {
            // The same value goes in as luma and as chroma, so one pass over 0..255 covers both
            // kinds of byte.
            const std::uint8_t in[2] = {static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(y)};
            std::uint8_t out[2];
            LiftLineScalar(in, out, 2, p);
            EXPECT_EQ(out[0], (y & m) + lift);
            EXPECT_EQ(out[1], y) << "chroma passes";
            MaskLineScalar(in, out, 2, p);
            EXPECT_EQ(out[0], y & m);
            EXPECT_EQ(out[1], y);
        }
    }
}

// A mask of 0xFE clears a bit but has a lift of 0, so the two kernels can agree even where they
// change the picture. From 0xFC on the lift is at least 1 and they part.
TEST(Kernels, KernelsAgreeWhereTheArithmeticDoes) {
    // Intensity 0..12 changes nothing in either kernel, 13..25 gives the same
    // bytes in both, and from 26 on they differ.
    std::vector<std::uint8_t> in(256 * 2);
    for (int y = 0; y < 256; ++y)
        in[2 * y] = in[2 * y + 1] = static_cast<std::uint8_t>(y);
    std::vector<std::uint8_t> a(in.size()), b(in.size());
    // The values sit on both sides of each boundary, 12 against 13 and 25 against 26, together
    // with the two ends of the range.
    for (int intensity : {0, 12, 13, 25, 26, 100}) {
        std::uint8_t p[8];
        FillLumaMask(p, intensity);
        MaskLineScalar(in.data(), a.data(), in.size(), p);
        LiftLineScalar(in.data(), b.data(), in.size(), p);
        if (intensity <= 12) {
            EXPECT_EQ(a, in);
            EXPECT_EQ(b, in);
        } else if (intensity <= 25) {
            EXPECT_EQ(a, b);
        } else {
            EXPECT_NE(a, b);
        }
    }
}

// Even trials keep eight unrelated random bytes, which a kernel passes only if it honours each of
// the eight positions, chroma included. Odd trials overwrite them with a real mask for an
// intensity from 0 to 100.
void RandomPattern(std::mt19937& rng, int trial, std::uint8_t pattern[8]) {
    for (int i = 0; i < 8; ++i)
        pattern[i] = static_cast<std::uint8_t>(rng());
    if (trial % 2)
        FillLumaMask(pattern, static_cast<int>(rng() % 101));
}

TEST_P(KernelLevel, LinesMatchTheReference) {
    const LineKernels& k = K();
    // The seed is fixed, so a trial that fails does so again with the same bytes on the next run.
    std::mt19937 rng(20261223);
    // Offsets reach 63 at most and the buffers are 160 bytes longer than the line, so at least 97
    // bytes lie behind the stretch. In front of it lie as many bytes as the offset.
    constexpr std::size_t kGuard = 80;
    for (int trial = 0; trial < 3000; ++trial) {
        // The first 600 trials take each length from 0 to 599 once, the empty line included, so
        // every remainder after whole vectors comes up. Later ones draw lengths up to 3999.
        const std::size_t length = trial < 600 ? trial : rng() % 4000;
        // The two offsets are drawn separately, so source and destination usually differ in
        // alignment as well.
        const std::size_t srcOffset = rng() % 64;
        const std::size_t dstOffset = rng() % 64;
        std::uint8_t pattern[8];
        RandomPattern(rng, trial, pattern);

        std::vector<std::uint8_t> src(length + 2 * kGuard);
        for (auto& b : src)
            b = static_cast<std::uint8_t>(rng());
        const std::uint8_t fill = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> ref(length + 2 * kGuard, fill);
        const std::uint8_t* s = src.data() + srcOffset;

        for (bool lift : {false, true}) {
            // Starts as a copy of the filled buffer, so comparing whole vectors checks the stretch
            // and the bytes around it at once.
            std::vector<std::uint8_t> want = ref;
            (lift ? LiftLineScalar : MaskLineScalar)(s, want.data() + dstOffset, length, pattern);
            for (bool stream : {false, true}) {
                const LineFn fn =
                    lift ? (stream ? k.liftStream : k.lift) : (stream ? k.maskStream : k.mask);
                std::vector<std::uint8_t> got = ref;
                fn(s, got.data() + dstOffset, length, pattern);
                StreamingStoresDone();
                ASSERT_EQ(got, want)
                    << (lift ? "lift" : "mask") << (stream ? " streaming" : "") << " length "
                    << length << " offsets " << srcOffset << "/" << dstOffset;

                // In place gives the same bytes, and nothing around them changes.
                std::vector<std::uint8_t> inplace = src;
                // The line now lies at srcOffset and must still give the bytes computed for
                // dstOffset. The pattern therefore counts from the first byte of the line and not
                // from an aligned address.
                fn(inplace.data() + srcOffset, inplace.data() + srcOffset, length, pattern);
                StreamingStoresDone();
                ASSERT_TRUE(std::equal(inplace.begin() + srcOffset,
                                       inplace.begin() + srcOffset + length,
                                       want.begin() + dstOffset))
                    << "in place, length " << length;
                ASSERT_TRUE(std::equal(inplace.begin(), inplace.begin() + srcOffset, src.begin()));
                ASSERT_TRUE(std::equal(inplace.begin() + srcOffset + length, inplace.end(),
                                       src.begin() + srcOffset + length));
            }
        }
        // The copy kernels take no pattern, so a plain std::copy is their reference.
        std::vector<std::uint8_t> want = ref;
        std::copy(s, s + length, want.begin() + dstOffset);
        for (CopyFn copy : {k.copy, k.copyStream}) {
            std::vector<std::uint8_t> got = ref;
            copy(s, got.data() + dstOffset, length);
            StreamingStoresDone();
            ASSERT_EQ(got, want) << "copy, length " << length;
        }
    }
}

// What a run of lines must leave, line by line with the reference kernels.
void ReferenceRuns(const LineRuns& r, std::uint8_t* dst, const std::uint8_t* src, bool lift,
                   const std::uint8_t* pattern) {
    // Equal pointers mean in place: the bytes outside the stretches are already where they belong,
    // and all copying is left out.
    const bool inPlace = dst == src;
    std::size_t end = 0;
    for (std::size_t i = 0; i < r.lines; ++i) {
        const std::uint8_t* s = src + i * r.srcStride;
        std::uint8_t* d = dst + i * r.dstStride;
        if (!inPlace) {
            // Source and destination share one offset here, so a nonzero through needs equal
            // strides. With overlapping lines end already lies past the next line's start, and the
            // comparison keeps the unsigned difference from wrapping.
            if (r.through && end < i * r.dstStride)
                std::memcpy(dst + end, src + end, i * r.dstStride - end);
            // With overlapping lines this puts source bytes back over part of what the line before
            // wrote, so the order of the lines decides the result.
            std::memmove(d, s, r.start);
        }
        (lift ? LiftLineScalar : MaskLineScalar)(s + r.start, d + r.start, r.stretch, pattern);
        end = i * r.dstStride + r.start + r.stretch;
    }
    // With no lines at all end is still 0, and the whole of through is copied.
    if (!inPlace && r.through > end)
        std::memcpy(dst + end, src + end, r.through - end);
}

TEST_P(KernelLevel, RunsOfLinesMatchTheReference) {
    const LineKernels& k = K();
    std::mt19937 rng(7151);
    constexpr std::size_t kGuard = 80;
    for (int trial = 0; trial < 1500; ++trial) {
        // Lines back to back, padded, of unequal strides, or overlapping; a
        // start in whole 8-byte steps, as the geometry gives, or anywhere.
        const int shape = trial % 4;
        const std::size_t stretch = rng() % 300;
        // Three and four have no common factor, so each of the four shapes meets both kinds of
        // start.
        const std::size_t start = trial % 3 ? 8 * (rng() % 40) : rng() % 300;
        const std::size_t lineBytes = start + stretch;
        std::size_t srcStride = lineBytes + (shape == 1 ? rng() % 40 : 0);
        std::size_t dstStride = srcStride;
        if (shape == 2)
            dstStride = lineBytes + rng() % 40;
        // The stride falls between 1 and one byte less than the line. A line of 0 or 1 bytes is
        // left out, since the modulus would wrap or be 0.
        if (shape == 3 && lineBytes > 1)
            srcStride = dstStride = 1 + rng() % (lineBytes - 1);
        // A source stride of 0 arises only from an empty line and is given no lines; otherwise
        // there are 0 to 8.
        const std::size_t lines = srcStride == 0 ? 0 : rng() % 9;
        const bool sameLayout = srcStride == dstStride;
        // The last line counts without its padding. The larger stride is used because both buffers
        // get the same size, and the test for zero lines keeps lines - 1 from wrapping.
        const std::size_t span =
            lines ? (lines - 1) * std::max(srcStride, dstStride) + lineBytes : 0;
        // Every fifth trial, and any with unequal strides, leaves through at 0, so the gaps
        // between lines must stay untouched. The others cover exactly the span or up to 69 bytes
        // more.
        const std::size_t through =
            sameLayout && trial % 5 ? span + (rng() % 2 ? rng() % 70 : 0) : 0;
        const std::size_t size = std::max(span, through) + 2 * kGuard;
        std::uint8_t pattern[8];
        RandomPattern(rng, trial, pattern);

        std::vector<std::uint8_t> src(size);
        for (auto& b : src)
            b = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> fill(size, static_cast<std::uint8_t>(rng()));
        for (bool lift : {false, true}) {
            for (bool stream : {false, true}) {
                const RunsFn fn = lift ? (stream ? k.liftRunsStream : k.liftRuns)
                                       : (stream ? k.maskRunsStream : k.maskRuns);
                const std::string what = std::string(lift ? "lift" : "mask") +
                                         (stream ? " streaming" : "") + " shape " +
                                         std::to_string(shape) + " trial " + std::to_string(trial);
                // Into another buffer, both offset by the guard.
                LineRuns r = {src.data() + kGuard, nullptr, lines,   srcStride,
                              dstStride,           start,   stretch, through};
                std::vector<std::uint8_t> want = fill, got = fill;
                ReferenceRuns(r, want.data() + kGuard, src.data() + kGuard, lift, pattern);
                r.dst = got.data() + kGuard;
                fn(r, pattern);
                StreamingStoresDone();
                ASSERT_EQ(got, want) << what;

                // In place: only the stretches change.
                if (!sameLayout)
                    continue;
                std::vector<std::uint8_t> wantInPlace = src, inPlace = src;
                r.through = 0;
                // Passing one pointer twice selects the in-place path of ReferenceRuns. Where
                // lines overlap, a later line reads what an earlier one wrote, so a kernel must
                // keep the order of the lines to match.
                ReferenceRuns(r, wantInPlace.data() + kGuard, wantInPlace.data() + kGuard, lift,
                              pattern);
                r.src = r.dst = inPlace.data() + kGuard;
                fn(r, pattern);
                StreamingStoresDone();
                ASSERT_EQ(inPlace, wantInPlace) << what << " in place";
            }
        }
    }
}

// Whole YUY2 frames as the effect hands them over, one buffer into another:
// widths and Scales whose copied parts and stretches are long or short
// against a vector, padded strides, a tail after the last line, and every
// alignment of the destination against the widest vector.
TEST_P(KernelLevel, FramesMatchTheReferenceAtEveryAlignment) {
    const LineKernels& k = K();
    // Padding is bytes added to each line, and tail is bytes after the last full stride. A width
    // of 642 gives a stride of 1284, which is 160 patterns of 8 bytes and 4 left over, so each
    // line must start its pattern afresh.
    const struct {
        std::int32_t width, scale;
        std::size_t padding, lines, tail;
    } frames[] = {
        {720, 50, 0, 4, 0},   {720, 50, 0, 3, 37},  {720, 75, 64, 3, 0},  {642, 50, 0, 3, 5},
        {360, 33, 8, 5, 100}, {720, 99, 0, 3, 0},   {720, 1, 0, 3, 3},    {64, 50, 0, 6, 0},
        {100, 60, 40, 4, 70}, {1920, 25, 0, 2, 12}, {256, 50, 128, 3, 1}, {720, 100, 24, 3, 9},
    };
    // The destination moves down by up to 63 bytes, which leaves at least 65 guard bytes in front
    // of it and 128 or more behind.
    constexpr std::size_t kGuard = 128;
    std::mt19937 rng(2203);
    for (const auto& f : frames) {
        // Eight bytes of their own, so that a pattern out of phase shows.
        std::uint8_t pattern[8];
        RandomPattern(rng, 0, pattern);
        const LineGeometry g = ComputeLineGeometry(f.scale, f.width, 16);
        const std::size_t stride = 2 * std::size_t(f.width) + f.padding;
        // The padding of the last line counts too: 720 wide, three lines and a tail of 37 make 3 *
        // 1440 + 37 = 4357 bytes.
        const std::size_t through = f.lines * stride + f.tail;
        std::vector<std::uint8_t> src(through + 2 * kGuard);
        for (auto& b : src)
            b = static_cast<std::uint8_t>(rng());
        // Sixty-four neighbouring addresses give every remainder modulo 64, wherever the
        // allocation happens to begin. The source stays put, so its alignment relative to the
        // destination changes as well.
        for (std::size_t offset = 0; offset < 64; ++offset) {
            for (bool lift : {false, true}) {
                for (bool stream : {false, true}) {
                    const RunsFn fn = lift ? (stream ? k.liftRunsStream : k.liftRuns)
                                           : (stream ? k.maskRunsStream : k.maskRuns);
                    std::vector<std::uint8_t> want(through + 2 * kGuard, 0x5A), got = want;
                    LineRuns r = {src.data() + kGuard,
                                  nullptr,
                                  f.lines,
                                  stride,
                                  stride,
                                  g.start,
                                  g.length,
                                  through};
                    ReferenceRuns(r, want.data() + kGuard - offset, r.src, lift, pattern);
                    r.dst = got.data() + kGuard - offset;
                    fn(r, pattern);
                    StreamingStoresDone();
                    ASSERT_EQ(got, want)
                        << f.width << " wide at Scale " << f.scale << ", stride " << stride << ", "
                        << f.lines << " lines, tail " << f.tail << ", destination offset " << offset
                        << (lift ? " lift" : " mask") << (stream ? " streaming" : "");
                }
            }
        }
    }
}

// The level's name becomes part of the test's name, so the names must be unique and hold only
// letters, digits and underscores, or gtest refuses them.
INSTANTIATE_TEST_SUITE_P(Levels, KernelLevel, ::testing::ValuesIn(kVectorLevels),
                         [](const auto& info) { return std::string(VectorLevelName(info.param)); });

// Only the tables are read and no kernel is called, so this runs on any machine. A fallback may go
// down but not up, and the table must name the level it really has. Scalar has to answer for
// itself, being the floor.
TEST(Kernels, LevelsFallBackToWhatTheBuildHas) {
    for (VectorLevel l : kVectorLevels) {
        EXPECT_LE(KernelsForLevel(l).level, l);
        EXPECT_STREQ(KernelsForLevel(l).name, VectorLevelName(KernelsForLevel(l).level));
    }
    EXPECT_EQ(KernelsForLevel(VectorLevel::Scalar).level, VectorLevel::Scalar);
}

} // namespace
} // namespace lumisect
