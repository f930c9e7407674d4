// Every vector version of the line kernels against the scalar reference, over
// random lines of many lengths and misalignments, with guard bytes around the
// destination so that a write outside the stretch is caught.
#include "effect/geometry.h"
#include "effect/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace lumisect {
namespace {

std::vector<VectorLevel> SupportedLevels() {
    std::vector<VectorLevel> levels;
    const VectorLevel best = DetectVectorLevel();
    for (VectorLevel l : {VectorLevel::Scalar, VectorLevel::Sse2, VectorLevel::Avx2})
        if (l <= best && KernelsForLevel(l).level == l)
            levels.push_back(l);
    return levels;
}

TEST(Kernels, ReferenceBytesOfAnEightPixelLine) {
    const std::uint8_t in[16] = {0x00, 0x80, 0x7F, 0x80, 0x80, 0x80, 0xFF, 0x80,
                                 0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
    const std::uint8_t plain[16] = {0x00, 0x80, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80,
                                    0x00, 0x10, 0x00, 0x30, 0x00, 0x50, 0x00, 0x70};
    const std::uint8_t lift[16] = {0x3F, 0x80, 0x3F, 0x80, 0xBF, 0x80, 0xBF, 0x80,
                                   0x3F, 0x10, 0x3F, 0x30, 0x3F, 0x50, 0x3F, 0x70};
    std::uint8_t pattern[8];
    FillLumaMask(pattern, 100);
    for (VectorLevel level : SupportedLevels()) {
        const LineKernels& k = KernelsForLevel(level);
        std::uint8_t out[16];
        k.mask(in, out, 16, pattern);
        EXPECT_EQ(0, std::memcmp(out, plain, 16)) << k.name;
        k.lift(in, out, 16, pattern);
        EXPECT_EQ(0, std::memcmp(out, lift, 16)) << k.name;
    }
}

TEST(Kernels, LiftPerMaskByte) {
    // Mask byte -> the lift that the lift kernel adds to a luma byte.
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {{0xFF, 0},  {0xFE, 0},  {0xFC, 1},
                                                           {0xF8, 3},  {0xF0, 7},  {0xE0, 15},
                                                           {0xC0, 31}, {0x80, 63}, {0x00, 127}};
    for (auto [m, lift] : cases) {
        const std::uint8_t p[8] = {m, 0xFF, m, 0xFF, m, 0xFF, m, 0xFF};
        std::uint8_t h[8];
        LiftPattern(p, h);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(h[i], i % 2 ? 0 : lift) << "mask " << int(m);
        for (int y = 0; y < 256; ++y) {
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

TEST(Kernels, KernelsAgreeWhereTheArithmeticDoes) {
    // Intensity 0..12 changes nothing in either kernel, 13..25 gives the same
    // bytes in both, and from 26 on they differ.
    std::vector<std::uint8_t> in(256 * 2);
    for (int y = 0; y < 256; ++y)
        in[2 * y] = in[2 * y + 1] = static_cast<std::uint8_t>(y);
    std::vector<std::uint8_t> a(in.size()), b(in.size());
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

TEST(Kernels, VectorVersionsMatchTheReference) {
    std::mt19937 rng(20261223);
    constexpr std::size_t kGuard = 64;
    const auto levels = SupportedLevels();
    for (int trial = 0; trial < 3000; ++trial) {
        const std::size_t length = trial < 300 ? trial : rng() % 4000;
        const std::size_t srcOffset = rng() % 64;
        const std::size_t dstOffset = rng() % 64;
        std::uint8_t pattern[8];
        for (auto& b : pattern)
            b = static_cast<std::uint8_t>(rng());
        if (trial % 2)
            FillLumaMask(pattern, static_cast<int>(rng() % 101));

        std::vector<std::uint8_t> src(length + 2 * kGuard);
        for (auto& b : src)
            b = static_cast<std::uint8_t>(rng());
        const std::uint8_t fill = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> ref(length + 2 * kGuard, fill);
        const std::uint8_t* s = src.data() + srcOffset;

        for (bool lift : {false, true}) {
            std::vector<std::uint8_t> want = ref;
            (lift ? LiftLineScalar : MaskLineScalar)(s, want.data() + dstOffset, length, pattern);
            for (VectorLevel level : levels) {
                const LineKernels& k = KernelsForLevel(level);
                for (bool stream : {false, true}) {
                    const LineFn fn =
                        lift ? (stream ? k.liftStream : k.lift) : (stream ? k.maskStream : k.mask);
                    std::vector<std::uint8_t> got = ref;
                    fn(s, got.data() + dstOffset, length, pattern);
                    StreamingStoresDone();
                    ASSERT_EQ(got, want)
                        << k.name << (lift ? " lift" : " mask") << (stream ? " streaming" : "")
                        << " length " << length << " offsets " << srcOffset << "/" << dstOffset;

                    // In place gives the same bytes.
                    std::vector<std::uint8_t> inplace(src.begin() + srcOffset,
                                                      src.begin() + srcOffset + length);
                    fn(inplace.data(), inplace.data(), length, pattern);
                    StreamingStoresDone();
                    ASSERT_TRUE(
                        std::equal(inplace.begin(), inplace.end(), want.begin() + dstOffset))
                        << k.name << " in place, length " << length;
                }
            }
        }
        for (VectorLevel level : levels) {
            const LineKernels& k = KernelsForLevel(level);
            std::vector<std::uint8_t> want = ref;
            std::copy(s, s + length, want.begin() + dstOffset);
            for (CopyFn copy : {k.copy, k.copyStream}) {
                std::vector<std::uint8_t> got = ref;
                copy(s, got.data() + dstOffset, length);
                StreamingStoresDone();
                ASSERT_EQ(got, want) << k.name << " copy, length " << length;
            }
        }
    }
}

TEST(Kernels, LevelsFallBackToWhatTheBuildHas) {
    for (VectorLevel l : {VectorLevel::Scalar, VectorLevel::Sse2, VectorLevel::Avx2})
        EXPECT_LE(KernelsForLevel(l).level, l);
    EXPECT_EQ(KernelsForLevel(VectorLevel::Scalar).level, VectorLevel::Scalar);
}

} // namespace
} // namespace lumisect
