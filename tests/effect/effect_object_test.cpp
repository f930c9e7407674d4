// The effect object: construction, kernel choice, and the two buffer loops.
#include "cpu/machine_level.h"
#include "effect/geometry.h"
#include "support/expected_picture.h"
#include "support/media_buffer.h"
#include "support/random_bytes.h"
#include "support/test_effect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace lumisect {
namespace {

using testing::ExpectedPicture;
using testing::GiveYuy2Geometry;
using testing::MakeEffect;
using testing::RandomBytes;
using testing::SetIntensity;
using testing::SetScale;

// The effect is built without MMX and has no type yet. In the width, height and stride arrays,
// index 0 is the input stream and index 1 the output.
TEST(EffectObject, ConstructionDefaults) {
    auto e = MakeEffect(false);
    EXPECT_EQ(e->m_enabled, 1u);
    EXPECT_EQ(e->m_scale, 100);
    EXPECT_EQ(e->m_intensity, 100);
    EXPECT_EQ(e->m_paramCount, 2u);
    EXPECT_NE(e->m_paramInfo, nullptr);
    EXPECT_NE(e->m_keyPath, nullptr);
    EXPECT_EQ(e->m_keyPathSize, 64u);
    EXPECT_EQ(e->m_heldBuffer, nullptr);
    EXPECT_EQ(e->m_heldLength, 0u);
    EXPECT_FALSE(e->m_hasTime);
    EXPECT_FALSE(e->HasInputType());
    EXPECT_FALSE(e->HasOutputType());
    EXPECT_EQ(e->m_bitCount, 0);
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(e->m_width[s], 0);
        EXPECT_EQ(e->m_height[s], 0);
        EXPECT_EQ(e->m_stride[s], 0);
    }
    // No type yet: whatever the Scale, the stretch is empty.
    e->RecomputeGeometry();
    // With a bit count of 0 a line has no bytes, so start and length both come out as 0 although
    // Scale is 100.
    EXPECT_EQ(e->m_processStart, 0u);
    EXPECT_EQ(e->m_processLength, 0u);
    // LoadSettings computed the mask for Intensity 100.
    const BYTE mask100[8] = {0x80, 0xFF, 0x80, 0xFF, 0x80, 0xFF, 0x80, 0xFF};
    EXPECT_EQ(0, std::memcmp(e->m_lumaMask, mask100, 8));
}

// At Intensity 100 both kernels keep the top bit of a luma byte, but the MMX one also sets the low
// bits to 0x3F: 0x7F becomes 0x00 or 0x3F, and 0x80 becomes 0x80 or 0xBF. Chroma, the odd bytes,
// passes through both.
TEST(EffectObject, KernelChosenOnceFromMmx) {
    auto plain = MakeEffect(false);
    auto mmx = MakeEffect(true);
    EXPECT_FALSE(plain->m_hasMmx);
    EXPECT_TRUE(mmx->m_hasMmx);
    EXPECT_TRUE(plain->m_lineKernel == &VideoEffectBase::PosterizeLine);
    EXPECT_TRUE(plain->m_spareKernel == &VideoEffectBase::SpareKernelPlain);
    EXPECT_TRUE(plain->m_spareKernel2 == &VideoEffectBase::SpareKernel2Plain);
    EXPECT_TRUE(mmx->m_lineKernel == &VideoEffectBase::PosterizeLineMmx);
    EXPECT_TRUE(mmx->m_spareKernel == &VideoEffectBase::SpareKernelMmx);
    EXPECT_TRUE(mmx->m_spareKernel2 == &VideoEffectBase::SpareKernel2Mmx);

    // The choice decides the bytes of the whole picture.
    const BYTE in[16] = {0x00, 0x80, 0x7F, 0x80, 0x80, 0x80, 0xFF, 0x80,
                         0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
    const BYTE wantPlain[16] = {0x00, 0x80, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80,
                                0x00, 0x10, 0x00, 0x30, 0x00, 0x50, 0x00, 0x70};
    const BYTE wantMmx[16] = {0x3F, 0x80, 0x3F, 0x80, 0xBF, 0x80, 0xBF, 0x80,
                              0x3F, 0x10, 0x3F, 0x30, 0x3F, 0x50, 0x3F, 0x70};
    for (auto* e : {plain.get(), mmx.get()}) {
        GiveYuy2Geometry(*e, 8, 1);
        BYTE src[16], dst[16] = {};
        std::memcpy(src, in, 16);
        const DWORD len = 16;
        ASSERT_EQ(e->ProcessBuffer(dst, src, &len), S_OK);
        EXPECT_EQ(0, std::memcmp(dst, e->m_hasMmx ? wantMmx : wantPlain, 16));
        ASSERT_EQ(e->Process(16, src, 0, 0), S_OK);
        EXPECT_EQ(0, std::memcmp(src, e->m_hasMmx ? wantMmx : wantPlain, 16));
    }
}

// The parameters: whether the processor has MMX (the kernel), and the widest
// vector level the object may use.
class BufferLoops : public ::testing::TestWithParam<std::tuple<bool, VectorLevel>> {
protected:
    // A skip in SetUp keeps the test body from running, so a level this machine cannot run counts
    // as skipped, not failed.
    void SetUp() override {
        const std::string why = testing::WhyLevelCannotRun(std::get<1>(GetParam()));
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    // An effect at Intensity 100, at the level the test names.
    std::unique_ptr<testing::TestEffect> Make() {
        // The level is in force only until Make returns, so it has to cover the construction. The
        // tests then run on the kernel table the effect holds in m_vector.
        testing::ScopedVectorLevel level(std::get<1>(GetParam()));
        auto e = MakeEffect(std::get<0>(GetParam()));
        EXPECT_EQ(e->VectorKernels().level, std::get<1>(GetParam())) << "the level that runs";
        SetIntensity(*e, 100);
        return e;
    }

    // What a line of a picture `width` pixels wide must become at `scale`.
    ExpectedPicture Look(LONG width, LONG scale) const {
        // The expected luma carries the added 0x3F only when the MMX parameter is set, as in
        // KernelChosenOnceFromMmx. Intensity is fixed at 100 to agree with Make.
        return {.scale = scale, .width = width, .intensity = 100, .lift = std::get<0>(GetParam())};
    }
};

TEST_P(BufferLoops, HalfScaleKeepsTheLeftHalf) {
    auto e = Make();
    GiveYuy2Geometry(*e, 720, 4);
    SetScale(*e, 50);
    const auto src = RandomBytes(1440 * 4, 1);
    std::vector<BYTE> dst(src.size(), 0xEE);
    const DWORD len = static_cast<DWORD>(src.size());
    ASSERT_EQ(e->ProcessBuffer(dst.data(), const_cast<BYTE*>(src.data()), &len), S_OK);
    for (int line = 0; line < 4; ++line) {
        const BYTE* s = src.data() + line * 1440;
        const BYTE* d = dst.data() + line * 1440;
        EXPECT_EQ(0, std::memcmp(d, s, 720)) << "left half of line " << line;
        EXPECT_EQ(std::vector<BYTE>(d, d + 1440), Look(720, 50).Line(s)) << "line " << line;
        // Only the 360 luma bytes of the right half are looked at, since chroma does not change.
        // One difference is enough, because a random byte may already have its posterized value.
        bool changed = false;
        for (int i = 720; i < 1440; i += 2)
            changed |= d[i] != s[i];
        EXPECT_TRUE(changed) << "right half of line " << line << " is posterized";
    }
}

// Width 1 gives 2 picture bytes in a stride of 14; width 722 gives 1444, four more than a multiple
// of 8. Such lines end inside an 8-byte step, where a kernel that rounded its length up would
// write into the padding.
TEST_P(BufferLoops, OddWidthsNeverTouchBytesPastTheStretch) {
    for (LONG width : {1, 2, 3, 5, 7, 9, 13, 722, 725, 1918}) {
        auto e = Make();
        const LONG lineBytes = 2 * width;
        const LONG stride = lineBytes + 12; // padding after each line
        GiveYuy2Geometry(*e, width, 3, stride);
        for (LONG scale : {0, 1, 50, 99, 100}) {
            SetScale(*e, scale);
            auto buf = RandomBytes(stride * 3, width * 100 + scale);
            const auto before = buf;
            ASSERT_EQ(e->Process(static_cast<ULONG>(buf.size()), buf.data(), 0, 0), S_OK);
            for (int line = 0; line < 3; ++line) {
                const BYTE* was = before.data() + line * stride;
                const BYTE* now = buf.data() + line * stride;
                EXPECT_EQ(std::vector<BYTE>(now, now + lineBytes), Look(width, scale).Line(was))
                    << "width " << width << " scale " << scale << " line " << line;
                EXPECT_EQ(0, std::memcmp(now + lineBytes, was + lineBytes, stride - lineBytes))
                    << "padding of width " << width << " scale " << scale;
            }
        }
    }
}

// A line is 32 bytes, so len is 80: the lines at 0 and 32 are processed, and the 16 bytes from 64
// on are too few for a third. dst is 16 bytes longer than len to show a write past it.
TEST_P(BufferLoops, WholeLinesOnlyAndTheTailIsCopied) {
    auto e = Make();
    GiveYuy2Geometry(*e, 16, 4);
    SetScale(*e, 100);
    const DWORD stride = 32;
    const DWORD len = stride * 2 + stride / 2; // two and a half lines
    auto src = RandomBytes(len, 7);
    std::vector<BYTE> dst(len + 16, 0xEE);
    ASSERT_EQ(e->ProcessBuffer(dst.data(), src.data(), &len), S_OK);
    for (int line = 0; line < 2; ++line)
        EXPECT_EQ(std::vector<BYTE>(dst.begin() + line * stride, dst.begin() + (line + 1) * stride),
                  Look(16, 100).Line(src.data() + line * stride));
    EXPECT_EQ(0, std::memcmp(dst.data() + 2 * stride, src.data() + 2 * stride, stride / 2))
        << "the half line is handed on unchanged";
    for (std::size_t i = len; i < dst.size(); ++i)
        ASSERT_EQ(dst[i], 0xEE) << "byte " << i << " past the length";

    // In place, the half line stays as it was too.
    auto inplace = src;
    ASSERT_EQ(e->Process(len, inplace.data(), 0, 0), S_OK);
    EXPECT_EQ(0, std::memcmp(inplace.data(), dst.data(), 2 * stride));
    EXPECT_EQ(0, std::memcmp(inplace.data() + 2 * stride, src.data() + 2 * stride, stride / 2));
}

// Between two buffers the padding has to be carried across, not just left alone: bytes 20 to 31 of
// each line arrive unposterized although Scale 100 processes the whole picture line.
TEST_P(BufferLoops, WideStridePaddingIsHandedOn) {
    auto e = Make();
    GiveYuy2Geometry(*e, 10, 3, 32); // 20 picture bytes, 12 bytes of padding
    SetScale(*e, 100);
    const DWORD len = 96;
    auto src = RandomBytes(len, 9);
    std::vector<BYTE> dst(len, 0xEE);
    ASSERT_EQ(e->ProcessBuffer(dst.data(), src.data(), &len), S_OK);
    for (int line = 0; line < 3; ++line) {
        EXPECT_EQ(std::vector<BYTE>(dst.begin() + line * 32, dst.begin() + line * 32 + 20),
                  Look(10, 100).Line(src.data() + line * 32));
        EXPECT_EQ(0, std::memcmp(dst.data() + line * 32 + 20, src.data() + line * 32 + 20, 12));
    }
}

TEST_P(BufferLoops, UnequalStridesStayInsideBothBuffers) {
    // Exactly sized heap buffers: the sanitizer build faults on any overrun.
    // Lines are counted at each stream's stride; a line's bytes past the
    // picture take the input line's padding as far as it goes, black beyond.
    for (auto [inStride, outStride] : {std::pair<LONG, LONG>{64, 40}, {40, 64}, {48, 56}}) {
        auto e = Make();
        GiveYuy2Geometry(*e, 20, 8); // 40 picture bytes a line
        // The strides are set after GiveYuy2Geometry, which fills in its own and would overwrite
        // them.
        e->m_stride[0] = inStride;
        e->m_stride[1] = outStride;
        SetScale(*e, 100);
        const DWORD srcLength = 200, capacity = 200;
        auto src = RandomBytes(srcLength, 11);
        std::vector<BYTE> dst(capacity, 0xEE);
        DWORD written = 0;
        ASSERT_EQ(e->ProcessLines(dst.data(), capacity, src.data(), srcLength, &written), S_OK);
        // Three lines fit in each case: the input has room for 3, 5 and 4 lines, the output for 5,
        // 3 and 3. The bytes written are thus 120, 192 and 168, and the rest of dst must keep its
        // 0xEE.
        const DWORD lines = std::min(srcLength / inStride, capacity / outStride);
        EXPECT_EQ(written, std::min<DWORD>(lines * outStride, capacity));
        std::vector<BYTE> want(capacity, 0xEE);
        for (DWORD line = 0; line < lines; ++line) {
            const BYTE* s = src.data() + line * inStride;
            BYTE* w = want.data() + line * outStride;
            const auto expected = Look(20, 100).Line(s);
            std::copy(expected.begin(), expected.end(), w);
            // With strides 48 and 56, bytes 40 to 47 come from the input padding and 48 to 55
            // alternate 0x10 and 0x80, which is black in YUY2. With 64 and 40 there is nothing to
            // fill.
            for (LONG k = 40; k < outStride; ++k)
                w[k] = k < inStride ? s[k] : (k % 2 ? 0x80 : 0x10);
        }
        EXPECT_EQ(dst, want) << "strides " << inStride << "/" << outStride;
    }
}

TEST(EffectObject, WiderOutputPictureGetsEveryLine) {
    // 720 pixels in, 800 out: every input line lands on its output line and
    // the output holds whole output lines.
    auto e = MakeEffect(true);
    GiveYuy2Geometry(*e, 720, 4);
    SetIntensity(*e, 100);
    // Only the output gets wider. The stretch still follows the input width, so Scale 50 starts it
    // at byte 720, not 800, and bytes 1440 to 1599 of each output line are black.
    e->m_width[1] = 800;
    e->m_stride[1] = 1600;
    SetScale(*e, 50);
    const DWORD srcLength = 4 * 1440, capacity = 4 * 1600;
    auto src = RandomBytes(srcLength, 31);
    std::vector<BYTE> dst(capacity, 0xEE);
    DWORD written = 0;
    ASSERT_EQ(e->ProcessLines(dst.data(), capacity, src.data(), srcLength, &written), S_OK);
    EXPECT_EQ(written, capacity);
    const ExpectedPicture look{.scale = 50, .width = 720, .intensity = 100, .lift = true};
    for (int line = 0; line < 4; ++line) {
        const BYTE* d = dst.data() + line * 1600;
        EXPECT_EQ(std::vector<BYTE>(d, d + 1440), look.Line(src.data() + line * 1440))
            << "line " << line;
        for (int k = 1440; k < 1600; ++k)
            ASSERT_EQ(d[k], k % 2 ? 0x80 : 0x10) << "line " << line << " byte " << k;
    }
}

TEST_P(BufferLoops, LargeFramesGiveTheSameBytes) {
    // Frames past the streaming threshold take other store paths.
    auto e = Make();
    const LONG width = 1922, height = 2200; // odd line length in 8-byte steps
    GiveYuy2Geometry(*e, width, height);
    // Of 1922 pixels, 57 percent is 1095 whole ones, which leaves 827, or 1654 bytes. Rounded down
    // to a multiple of 8, the stretch starts at byte 1648.
    SetScale(*e, 57);
    const DWORD len = DWORD(width) * 2 * height + 6;
    // The frame is 3844 * 2200 + 6 = 8456806 bytes. Should the threshold ever rise above that, the
    // test stops here, since it would no longer reach the store paths it is meant for.
    ASSERT_GE(len, StreamingThreshold());
    auto src = RandomBytes(len, 21);
    std::vector<BYTE> dst(len, 0xEE);
    ASSERT_EQ(e->ProcessBuffer(dst.data(), src.data(), &len), S_OK);
    // This samples 23 of the 2200 lines, from 0 to 2134. The 6 bytes after the last line are too
    // few for another and must be copied as they are.
    for (LONG line = 0; line < height; line += 97)
        ASSERT_EQ(
            std::vector<BYTE>(dst.begin() + line * 2 * width, dst.begin() + (line + 1) * 2 * width),
            Look(width, 57).Line(src.data() + line * 2 * width))
            << "line " << line;
    EXPECT_EQ(0, std::memcmp(dst.data() + len - 6, src.data() + len - 6, 6));
}

INSTANTIATE_TEST_SUITE_P(KernelsAndLevels, BufferLoops,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kVectorLevels)));

// Kernels that write the Scale of an effect, as "another thread" would, when
// they are handed a buffer's lines, and then do the work.
struct ScaleChangedMidBuffer {
    // The hooks are static functions with no parameter for a context, so what they need is static
    // too. A test sets all three members before it runs a buffer through the hooked table.
    static inline testing::TestEffect* effect = nullptr;
    // A negative value means that no write is pending.
    static inline LONG newScale = -1;
    static inline const LineKernels* real = nullptr;

    // Writes the new Scale once: newScale goes back to -1, so later kernel calls leave the
    // geometry alone. RecomputeGeometry changes the effect's start and length while the buffer
    // loop that called the kernel is still at work.
    static void WriteScale() {
        if (newScale >= 0) {
            effect->m_scale = newScale;
            effect->RecomputeGeometry();
            newScale = -1;
        }
    }
    // The caller laid out r before this write, and it goes on to the real kernel unchanged.
    static void Mask(const LineRuns& r, const std::uint8_t* p) {
        WriteScale();
        real->maskRuns(r, p);
    }
    static void Lift(const LineRuns& r, const std::uint8_t* p) {
        WriteScale();
        real->liftRuns(r, p);
    }
};

// At Scale 0 the start is 1440 and the length 0; at 100 they are 0 and 1440. The old start with
// the new length would cover bytes 1440 to 2879 counted from the start of a line, which for the
// last line lies wholly past the buffer.
TEST(EffectObject, ScaleWrittenMidBufferNeverLeavesTheBuffer) {
    // Scale 0 to 100 while the lines are being run: the old start with the
    // new length would run a whole line past the end of the last line.
    for (bool inPlace : {false, true}) {
        auto e = MakeEffect(false);
        // The hooks go into a copy, so the effect's own table stays as it was and can still do the
        // work.
        LineKernels hooked = e->VectorKernels();
        hooked.maskRuns = hooked.maskRunsStream = ScaleChangedMidBuffer::Mask;
        hooked.liftRuns = hooked.liftRunsStream = ScaleChangedMidBuffer::Lift;
        // This has to be taken before m_vector points at the copy; otherwise the hooks would call
        // themselves without end.
        ScaleChangedMidBuffer::real = e->m_vector;
        ScaleChangedMidBuffer::effect = e.get();
        e->m_vector = &hooked;
        GiveYuy2Geometry(*e, 720, 2);
        SetScale(*e, 0);
        ScaleChangedMidBuffer::newScale = 100;
        const DWORD len = 2880;
        testing::GuardedBytes src(len), dst(len);
        ASSERT_TRUE(src.data() && dst.data());
        // The plain kernel would turn 0x77 into 0x00, so even one processed byte shows.
        std::memset(src.data(), 0x77, len);
        if (inPlace)
            EXPECT_EQ(e->Process(len, src.data(), 0, 0), S_OK);
        else
            EXPECT_EQ(e->ProcessBuffer(dst.data(), src.data(), &len), S_OK);
        // The buffer is done with the geometry it started with (Scale 0: every
        // byte copied as it is); the new Scale holds from the next buffer.
        const BYTE* out = inPlace ? src.data() : dst.data();
        for (DWORD i = 0; i < len; ++i)
            ASSERT_EQ(out[i], 0x77) << "byte " << i << (inPlace ? " in place" : "");
        // The new length proves that a hook ran. Without this check the test could pass with no
        // write having happened.
        EXPECT_EQ(e->m_processLength, 1440u);
        // hooked is destroyed before e, so the effect gets its real table back first.
        e->m_vector = ScaleChangedMidBuffer::real;
    }
}

TEST(EffectObject, ScaleZeroCopiesEveryLine) {
    auto e = MakeEffect(true);
    GiveYuy2Geometry(*e, 720, 2);
    SetScale(*e, 0);
    EXPECT_EQ(e->m_processStart, 1440u);
    EXPECT_EQ(e->m_processLength, 0u);
    auto src = RandomBytes(2880, 3);
    std::vector<BYTE> dst(2880, 0);
    const DWORD len = 2880;
    ASSERT_EQ(e->ProcessBuffer(dst.data(), src.data(), &len), S_OK);
    EXPECT_EQ(dst, src);
}

// The length of 100 is not a whole number of 32-byte lines, and the two strides differ; with the
// effect off, neither may matter. The 20 filler bytes after it catch a copy that runs too long.
TEST(EffectObject, DisabledCopiesExactlyTheLength) {
    auto e = MakeEffect(true);
    GiveYuy2Geometry(*e, 16, 4);
    e->m_stride[1] = 96; // strides do not matter when disabled
    ASSERT_EQ(e->SetEnable(0), S_OK);
    auto src = RandomBytes(100, 5);
    std::vector<BYTE> dst(120, 0xEE);
    const DWORD len = 100;
    ASSERT_EQ(e->ProcessBuffer(dst.data(), src.data(), &len), S_OK);
    EXPECT_EQ(0, std::memcmp(dst.data(), src.data(), 100));
    for (int i = 100; i < 120; ++i)
        EXPECT_EQ(dst[i], 0xEE);
    // In place does nothing and looks at nothing.
    EXPECT_EQ(e->Process(100, nullptr, 0, 0), S_OK);
    // The enabled flag is tested before the buffer pointer and the type, so neither a null buffer
    // nor a missing type is an error while the effect is off.
    auto fresh = MakeEffect(false);
    fresh->SetEnable(0);
    EXPECT_EQ(fresh->Process(100, nullptr, 0, 0), S_OK) << "no type set";
}

// The order of the checks matters here: ProcessBuffer reports a null pointer even though no type
// is set, while Process with a good pointer reports the missing type.
TEST(EffectObject, ErrorsOfTheLoops) {
    auto e = MakeEffect(false);
    BYTE buf[64] = {};
    const DWORD len = 64;
    EXPECT_EQ(e->ProcessBuffer(nullptr, buf, &len), E_POINTER);
    EXPECT_EQ(e->ProcessBuffer(buf, nullptr, &len), E_POINTER);
    EXPECT_EQ(e->ProcessBuffer(buf, buf, nullptr), E_POINTER);
    EXPECT_EQ(e->Process(64, buf, 0, 0), DMO_E_TYPE_NOT_SET) << "no output type";
    GiveYuy2Geometry(*e, 16, 2);
    EXPECT_EQ(e->Process(64, nullptr, 0, 0), E_POINTER);
}

// Lines are counted by dividing by the stride, so 0 has to be caught before the division. Both 0
// and -32 count as no line at all: in place the buffer stays as it is, and between buffers
// everything is copied as a tail.
TEST(EffectObject, ZeroStrideProcessesNoLine) {
    auto e = MakeEffect(true);
    GiveYuy2Geometry(*e, 16, 2);
    e->m_stride[0] = 0; // an output type but no input geometry
    SetIntensity(*e, 100);
    auto buf = RandomBytes(64, 13);
    const auto before = buf;
    EXPECT_EQ(e->Process(64, buf.data(), 0, 0), S_OK);
    EXPECT_EQ(buf, before);
    std::vector<BYTE> dst(64, 0);
    const DWORD len = 64;
    EXPECT_EQ(e->ProcessBuffer(dst.data(), buf.data(), &len), S_OK);
    EXPECT_EQ(dst, before) << "no line, so every byte is handed on";
    e->m_stride[0] = -32;
    EXPECT_EQ(e->Process(64, buf.data(), 0, 0), S_OK);
    EXPECT_EQ(buf, before);
}

// A line is 32 bytes, one more than the buffer holds, so nothing is processed, and that is still a
// success.
TEST(EffectObject, BufferShorterThanALine) {
    auto e = MakeEffect(false);
    GiveYuy2Geometry(*e, 16, 2);
    auto buf = RandomBytes(31, 17);
    const auto before = buf;
    EXPECT_EQ(e->Process(31, buf.data(), 0, 0), S_OK);
    EXPECT_EQ(buf, before);
}

} // namespace
} // namespace lumisect
