// The luma path against the real module: luma of any step and stride goes
// through the effect as the effect's rules say for a YUY2 picture of the same
// width, and no byte but the luma samples of the lines is written.
#include "host/errors.h"
#include "host/luma_path.h"
#include "support/expected_picture.h"
#include "support/guarded_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace lumisect::host {
namespace {

namespace fs = std::filesystem;
using lumisect::testing::ExpectedLuma;
using lumisect::testing::ExpectedMaskByte;
using lumisect::testing::ExpectedStretch;
using lumisect::testing::GuardedBytes;

class LumaPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(LUMISECT_MODULE_FILE)) << LUMISECT_MODULE_FILE;
        char pattern[] = "/tmp/lumisect-luma-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        ::setenv("LUMISECT_REGISTRY", (m_dir / "store.reg").c_str(), 1);
        m_module = std::make_unique<EffectModule>(LUMISECT_MODULE_FILE);
        m_session = std::make_unique<EffectSession>(*m_module);
        m_lift = KernelLifts();
    }
    void TearDown() override {
        m_session.reset();
        m_module.reset();
        fs::remove_all(m_dir);
    }

    // Whether the effect's kernel lifts a band to its middle on this machine.
    bool KernelLifts() {
        m_session->SetScale(100);
        m_session->SetIntensity(100);
        m_session->SetPicture(2, 1, 0, 400000);
        BYTE word[4] = {0x10, 0x80, 0x10, 0x80};
        EXPECT_EQ(m_session->ProcessInPlace(word, sizeof word, 0), S_OK);
        EXPECT_TRUE(word[0] == 0 || word[0] == 63) << int{word[0]};
        return word[0] == 63;
    }

    fs::path m_dir;
    std::unique_ptr<EffectModule> m_module;
    std::unique_ptr<EffectSession> m_session;
    bool m_lift = false;
};

// Lines of `width` samples, `step` bytes apart from `offset` on, lines
// `stride` bytes apart; the last line ends at its last sample, right before a
// page that faults.
struct Layout {
    std::int32_t width, height;
    int step, offset;
    std::ptrdiff_t stride;

    std::size_t Bytes() const {
        return static_cast<std::size_t>(height - 1) * stride + offset +
               static_cast<std::size_t>(width - 1) * step + 1;
    }
    std::size_t At(std::int32_t x, std::int32_t y) const {
        return static_cast<std::size_t>(y) * stride + offset + static_cast<std::size_t>(x) * step;
    }
};

void Fill(std::uint8_t* p, std::size_t n, unsigned seed) {
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<std::uint8_t>((i * 37 + i / 251 + seed) & 0xFF);
}

// `dst` as it was, with every luma sample of the source's lines: posterized
// in the stretch the effect processes for this width, copied elsewhere.
std::vector<std::uint8_t> Expected(const std::vector<std::uint8_t>& src, const Layout& in,
                                   std::vector<std::uint8_t> dst, const Layout& out, int scale,
                                   int intensity, bool lift) {
    const auto stretch = ExpectedStretch(scale, in.width);
    const std::uint8_t mask = ExpectedMaskByte(intensity);
    for (std::int32_t y = 0; y < in.height; ++y)
        for (std::int32_t x = 0; x < in.width; ++x) {
            const std::uint8_t luma = src[in.At(x, y)];
            dst[out.At(x, y)] = 2u * x >= stretch.start ? ExpectedLuma(luma, mask, lift) : luma;
        }
    return dst;
}

::testing::AssertionResult SameBytes(const std::vector<std::uint8_t>& want, const std::uint8_t* got,
                                     const Layout& l) {
    for (std::size_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i])
            return ::testing::AssertionFailure()
                   << "byte " << i << " (line " << i / l.stride << ", byte " << i % l.stride
                   << " of it) is " << int{got[i]} << ", not " << int{want[i]};
    return ::testing::AssertionSuccess();
}

TEST_F(LumaPathTest, LumaOfEveryLayoutTakesTheEffectsRuleForItsWidthAndNothingElseChanges) {
    struct Case {
        std::int32_t width, height;
        int step, offset;
        int pad; // bytes past each line's samples
    };
    const Case cases[] = {
        // Planes: widths under, at and past a vector block, odd and even.
        {1, 3, 1, 0, 0},
        {2, 2, 1, 0, 5},
        {3, 4, 1, 0, 0},
        {15, 2, 1, 0, 1},
        {16, 3, 1, 0, 0},
        {17, 3, 1, 0, 3},
        {33, 5, 1, 0, 0},
        {643, 7, 1, 0, 0},
        // Heights that are not a whole number of bands (12 lines of 643, 4 of 2048).
        {643, 53, 1, 0, 13},
        {2048, 37, 1, 0, 64},
        // Packed 4:2:2, luma first and second.
        {1, 2, 2, 0, 0},
        {3, 3, 2, 1, 0},
        {16, 2, 2, 0, 0},
        {17, 2, 2, 1, 0},
        {18, 3, 2, 0, 2},
        {33, 4, 2, 1, 6},
        {643, 7, 2, 0, 0},
        {643, 7, 2, 1, 2},
        {643, 53, 2, 1, 10},
        {2048, 37, 2, 0, 0},
        // Packed 4:4:4 with alpha.
        {1, 1, 4, 1, 0},
        {17, 3, 4, 0, 4},
        {643, 53, 4, 3, 0},
    };
    struct Values {
        int scale, intensity;
    };
    // Each level of packing code this machine has, the same bytes from each.
    std::vector<LumaKernels> levels;
    for (const LumaKernels k : {LumaKernels::Scalar, LumaKernels::Sse2, LumaKernels::Avx2}) {
        LumaPath probe(*m_session, k);
        if (probe.Kernels() == k)
            levels.push_back(k);
    }
    EXPECT_EQ(LumaPath(*m_session).Kernels(), levels.back());
    for (const LumaKernels level : levels)
        for (const Values v : {Values{33, 65}, Values{100, 100}, Values{0, 40}}) {
            m_session->SetScale(v.scale);
            m_session->SetIntensity(v.intensity);
            for (const Case& c : cases) {
                const std::ptrdiff_t line = static_cast<std::ptrdiff_t>(c.width) * c.step;
                const Layout in{c.width, c.height, c.step, c.offset, line + c.pad};
                // Another stride for the destination, so that a mix-up shows.
                const Layout out{c.width, c.height, c.step, c.offset, line + c.pad + 7};
                for (const bool inPlace : {true, false}) {
                    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                                 " step " + std::to_string(c.step) + "+" +
                                 std::to_string(c.offset) + " pad " + std::to_string(c.pad) +
                                 (inPlace ? " in place" : " src != dst") + " scale " +
                                 std::to_string(v.scale) + " intensity " +
                                 std::to_string(v.intensity) + " kernels " +
                                 std::to_string(static_cast<int>(level)));
                    const Layout& target = inPlace ? in : out;
                    GuardedBytes src(in.Bytes()), dst(target.Bytes());
                    ASSERT_TRUE(src.data() && dst.data());
                    Fill(src.data(), src.size(), 0);
                    Fill(dst.data(), dst.size(), 101);
                    const std::vector<std::uint8_t> before(src.data(), src.data() + src.size());
                    const std::vector<std::uint8_t> want = Expected(
                        before, in,
                        inPlace ? before
                                : std::vector<std::uint8_t>(dst.data(), dst.data() + dst.size()),
                        target, v.scale, v.intensity, m_lift);

                    LumaPath path(*m_session, level);
                    path.SetPicture(c.width, c.height, 400000);
                    std::uint8_t* to = inPlace ? src.data() : dst.data();
                    const std::uint8_t* from = src.data();
                    ASSERT_EQ(
                        path.Process(
                            {from + c.offset, in.stride, to + c.offset, target.stride, c.step}, 0),
                        S_OK);
                    EXPECT_TRUE(SameBytes(want, to, target));
                    if (!inPlace) {
                        EXPECT_TRUE(SameBytes(before, src.data(), in)) << "the source was written";
                    }
                }
            }
        }
}

// A second frame is the same as the first, whatever the last band left in
// the path's own lines; a new picture size is taken at once.
TEST_F(LumaPathTest, FramesAndNewPicturesAreEachTakenAsTheyCome) {
    m_session->SetScale(33);
    m_session->SetIntensity(65);
    LumaPath path(*m_session);
    for (const auto& [w, h] : {std::pair{643, 53}, {17, 5}, {1, 1}, {2048, 37}, {643, 53}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        path.SetPicture(w, h, 400000);
        EXPECT_EQ(path.Width(), w);
        EXPECT_EQ(path.Height(), h);
        const Layout l{w, h, 1, 0, w};
        std::vector<std::uint8_t> first(l.Bytes());
        Fill(first.data(), first.size(), static_cast<unsigned>(w));
        const std::vector<std::uint8_t> want = Expected(first, l, first, l, 33, 65, m_lift);
        for (int frame = 0; frame < 2; ++frame) {
            std::vector<std::uint8_t> bytes = first;
            ASSERT_EQ(path.Process({bytes.data(), w, bytes.data(), w, 1}, frame * 400000), S_OK);
            EXPECT_TRUE(SameBytes(want, bytes.data(), l)) << "frame " << frame;
        }
    }
}

TEST_F(LumaPathTest, BadLinesAndMissingPicturesAreRefusedWithoutWriting) {
    LumaPath path(*m_session);
    std::vector<std::uint8_t> bytes(64, 0x5A);
    const std::vector<std::uint8_t> before = bytes;
    EXPECT_EQ(path.Process({bytes.data(), 8, bytes.data(), 8, 1}, 0), DMO_E_TYPE_NOT_SET);

    path.SetPicture(8, 8, 400000);
    struct Case {
        const char* name;
        LumaLines lines;
    };
    const Case cases[] = {
        {"step 0", {bytes.data(), 8, bytes.data(), 8, 0}},
        {"step 5", {bytes.data(), 8, bytes.data(), 8, 5}},
        {"no source", {nullptr, 8, bytes.data(), 8, 1}},
        {"no destination", {bytes.data(), 8, nullptr, 8, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path.Process(c.lines, 0), E_INVALIDARG) << c.name;

    // A picture the effect refuses leaves the path without one.
    EXPECT_THROW(path.SetPicture(0, 8, 400000), ToolError);
    EXPECT_EQ(path.Width(), 0);
    EXPECT_EQ(path.Process({bytes.data(), 8, bytes.data(), 8, 1}, 0), DMO_E_TYPE_NOT_SET);
    EXPECT_EQ(bytes, before);
}

} // namespace
} // namespace lumisect::host
