// The parameter table and the three faces that read and write Scale and
// Intensity, judged by the bytes the effect then produces.
#include "params/param_table.h"
#include "support/random_bytes.h"
#include "support/test_effect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace lumisect {
namespace {

using testing::GiveYuy2Geometry;
using testing::MakeEffect;
using testing::ScopedMmx;
using testing::TestEffect;

// Writes Scale and Intensity through the integer and the float interface, then compares processed
// frames byte by byte with a reference computed here. Scale decides the offset in a line where
// processing starts, and Intensity decides the mask applied to luma bytes. ExpectProcessed runs
// both processing paths and passes their output to ExpectFrame, which takes each wanted byte from
// the source or from Posterized. The effect needs a frame geometry before its start offset means
// anything, so the frame tests call GiveYuy2Geometry first.
constexpr LONG kWidth = 720;
constexpr LONG kHeight = 3;
// YUY2 takes two bytes a pixel, so a line has 1440 bytes and the three-line frame 4320.
constexpr DWORD kLine = 2 * kWidth;
constexpr DWORD kFrame = kLine * kHeight;

// Copies the bits instead of converting the value, so a comparison also tells 0.0 from -0.0, which
// compare equal as floats.
std::uint32_t FloatBits(MP_DATA f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

std::vector<BYTE> RandomFrame(unsigned seed) {
    return testing::RandomBytes(kFrame, seed);
}

// A luma byte after posterizing with mask byte m: the plain kernel clears the
// low bits, the MMX kernel then adds half a step (saturating).
BYTE Posterized(BYTE y, BYTE m, bool mmx) {
    // ~m is computed as an int, so the cast back to a byte must come before the shift. For m =
    // 0x80 it leaves 0x7F and the half step is 0x3F; without it the high bits of the int would be
    // shifted in.
    const unsigned half = mmx ? (static_cast<BYTE>(~m) >> 1) : 0;
    const unsigned v = (y & m) + half;
    return static_cast<BYTE>(v > 255 ? 255 : v);
}

// Every line: bytes before `start` as in `src`; from there luma posterized
// with `m` and chroma as in `src`.
void ExpectFrame(const std::vector<BYTE>& src, const BYTE* out, DWORD start, BYTE m, bool mmx) {
    // Stops after five wrong bytes, so a broken kernel does not print thousands of failures.
    int wrong = 0;
    for (DWORD i = 0; i < kFrame && wrong < 5; ++i) {
        // The start offset applies to each line anew, so the position is taken within the line and
        // not within the frame.
        const DWORD x = i % kLine;
        // YUY2 stores luma in the even bytes and chroma in the odd ones.
        const bool luma = (x % 2) == 0;
        const BYTE want = (x >= start && luma) ? Posterized(src[i], m, mmx) : src[i];
        if (out[i] != want) {
            ADD_FAILURE() << "byte " << i << " (line offset " << x << "): got " << int(out[i])
                          << ", want " << int(want);
            ++wrong;
        }
    }
}

// Runs both processing paths over the same frame and checks each.
void ExpectProcessed(Lumisect& e, DWORD start, BYTE m, unsigned seed) {
    const std::vector<BYTE> src = RandomFrame(seed);
    // Process works in place, so it gets a copy and src stays intact as the reference. The 0xA5
    // fill exposes output bytes that ProcessBuffer does not write.
    std::vector<BYTE> in(src), out(kFrame, 0xA5);
    const DWORD length = kFrame;
    // This call must come before Process, which overwrites the input that both paths share.
    ASSERT_EQ(e.ProcessBuffer(out.data(), in.data(), &length), S_OK);
    {
        // The inner block ends this trace before the one for Process begins.
        SCOPED_TRACE("ProcessBuffer");
        ExpectFrame(src, out.data(), start, m, e.m_hasMmx);
    }
    ASSERT_EQ(e.Process(kFrame, in.data(), 0, 0), S_OK);
    SCOPED_TRACE("Process");
    ExpectFrame(src, in.data(), start, m, e.m_hasMmx);
}

// The ways a host writes a value: ILumisect as an integer, IMediaParams as a
// float whose fraction, away from zero, must be truncated off.
MP_DATA WithFraction(LONG v) {
    // For -13 this gives -13.75, which truncates back to -13 where rounding down would give -14.
    // For 100 it gives 100.75, which must still be accepted as Scale 100. Floats hold the quarters
    // exactly for values below 2^22 in size.
    return static_cast<MP_DATA>(v) + (v < 0 ? -0.75f : 0.75f);
}

// Pairs the Scale and Intensity setters of one interface, so a test can loop over the interfaces
// with the same cases and expectations.
struct WritePath {
    const char* name;
    std::function<HRESULT(Lumisect&, LONG)> scale;
    std::function<HRESULT(Lumisect&, LONG)> intensity;
};

// Index 0 is Scale and index 1 is Intensity in the float interface. The casts make the calls go
// through the interface that a host would hold.
const WritePath kWritePaths[] = {
    {"ILumisect", [](Lumisect& e, LONG v) { return static_cast<ILumisect&>(e).put_scale(v); },
     [](Lumisect& e, LONG v) { return static_cast<ILumisect&>(e).put_Intensity(v); }},
    {"IMediaParams",
     [](Lumisect& e, LONG v) { return static_cast<IMediaParams&>(e).SetParam(0, WithFraction(v)); },
     [](Lumisect& e, LONG v) {
         return static_cast<IMediaParams&>(e).SetParam(1, WithFraction(v));
     }},
};

TEST(ParamInfo, RecordsAreBitExact) {
    auto e = MakeEffect(false);
    IMediaParamInfo& info = *e;
    DWORD count = 0;
    ASSERT_EQ(info.GetParamCount(&count), S_OK);
    EXPECT_EQ(count, 2u);

    const char16_t* labels[] = {u"Scale", u"Intensity"};
    for (DWORD i = 0; i < 2; ++i) {
        SCOPED_TRACE(::testing::Message() << "index " << i);
        MP_PARAMINFO r;
        // The fill makes a field that GetParamInfo leaves unwritten fail the checks below,
        // including the tail of the text fields.
        std::memset(&r, 0xCC, sizeof(r));
        ASSERT_EQ(info.GetParamInfo(i, &r), S_OK);
        EXPECT_EQ(r.mpType, MPT_INT);
        EXPECT_EQ(r.mopCaps, 0u);
        // As floats the three patterns are 0, 100 and 50. The neutral value of 50 is not the value
        // a new object starts with, which is 100.
        EXPECT_EQ(FloatBits(r.mpdMinValue), 0x00000000u);
        EXPECT_EQ(FloatBits(r.mpdMaxValue), 0x42C80000u);
        EXPECT_EQ(FloatBits(r.mpdNeutralValue), 0x42480000u);
        // UTF-16, zero-terminated, and nothing left over in the fixed fields.
        static_assert(sizeof(r.szLabel[0]) == 2 && std::size(r.szLabel) == 32);
        static_assert(sizeof(r.szUnitText[0]) == 2 && std::size(r.szUnitText) == 32);
        const std::u16string label(labels[i]);
        const std::u16string unit(u"Per Cent");
        // Goes over all 32 units, so text left behind after the terminator is caught too.
        for (std::size_t c = 0; c < 32; ++c) {
            EXPECT_EQ(char16_t(r.szLabel[c]), c < label.size() ? label[c] : u'\0') << c;
            EXPECT_EQ(char16_t(r.szUnitText[c]), c < unit.size() ? unit[c] : u'\0') << c;
        }
    }
}

// Index 2 is the first one past the table, and the largest values show that the index is not taken
// as a negative number. The record must keep its 0xCC fill.
TEST(ParamInfo, BadIndexWritesNothing) {
    auto e = MakeEffect(false);
    for (DWORD index : {2u, 3u, 0x80000000u, 0xFFFFFFFFu}) {
        MP_PARAMINFO r, before;
        std::memset(&r, 0xCC, sizeof(r));
        before = r;
        EXPECT_EQ(e->GetParamInfo(index, &r), E_INVALIDARG) << index;
        EXPECT_EQ(std::memcmp(&r, &before, sizeof(r)), 0) << index;
    }
}

TEST(ParamInfo, NoTimeFormats) {
    auto e = MakeEffect(false);
    // Starts at 7 so that the zero must have been written by the call.
    DWORD n = 7;
    EXPECT_EQ(e->GetNumTimeFormats(&n), S_OK);
    EXPECT_EQ(n, 0u);
}

TEST(Parameters, NullOutputPointers) {
    auto e = MakeEffect(false);
    EXPECT_EQ(e->GetParamCount(nullptr), E_POINTER);
    EXPECT_EQ(e->GetParamInfo(0, nullptr), E_POINTER);
    EXPECT_EQ(e->GetParam(1, nullptr), E_POINTER);
    EXPECT_EQ(e->GetNumTimeFormats(nullptr), E_POINTER);
    EXPECT_EQ(static_cast<ILumisect&>(*e).get_scale(nullptr), E_POINTER);
    EXPECT_EQ(e->get_Intensity(nullptr), E_POINTER);
    // The index is checked first.
    EXPECT_EQ(e->GetParam(2, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->GetParamInfo(2, nullptr), E_INVALIDARG);
}

TEST(Parameters, NewObjectReportsHundred) {
    // Straight from the constructor, before anything stored could be loaded.
    ScopedMmx mmx(false);
    // Created directly and not through MakeEffect, and after the MMX setting above, which has to
    // be in force when the constructor runs.
    TestEffect e;
    MP_DATA scale = 0, intensity = 0;
    ASSERT_EQ(e.GetParam(0, &scale), S_OK);
    ASSERT_EQ(e.GetParam(1, &intensity), S_OK);
    EXPECT_EQ(FloatBits(scale), FloatBits(100.0f));
    EXPECT_EQ(FloatBits(intensity), FloatBits(100.0f));
    LONG s = 0, i = 0;
    ASSERT_EQ(e.get_scale(&s), S_OK);
    ASSERT_EQ(e.get_Intensity(&i), S_OK);
    EXPECT_EQ(s, 100);
    EXPECT_EQ(i, 100);
}

// The value written as a float and the integer that both interfaces must then report.
struct SetCase {
    DWORD index;
    MP_DATA value;
    LONG stored;
};

// Scale is checked after truncation, so 100.9 is accepted as 100 and -0.5 as 0. Intensity takes
// whatever fits in 32 bits, hence -13, 416 and 1000000000.
TEST(Parameters, SetParamTruncatesAndBothFacesAgree) {
    const SetCase cases[] = {
        {0, 37.9f, 37},          {0, 99.99f, 99},
        {0, 100.9f, 100},        {0, -0.5f, 0},
        {1, 0.99f, 0},           {1, 26.5f, 26},
        {1, -13.5f, -13},        {1, 416.0f, 416},
        {1, 1.0e9f, 1000000000}, {1, -2147483648.0f, std::numeric_limits<std::int32_t>::min()},
    };
    auto e = MakeEffect(false);
    for (const SetCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "index " << c.index << " value " << c.value);
        ASSERT_EQ(e->SetParam(c.index, c.value), S_OK);
        MP_DATA f = -1;
        ASSERT_EQ(e->GetParam(c.index, &f), S_OK);
        // The comparison can be exact because each stored value in the table, even 1000000000, has
        // an exact float form.
        EXPECT_EQ(f, static_cast<MP_DATA>(c.stored));
        LONG v = -1;
        ASSERT_EQ(c.index == 0 ? e->get_scale(&v) : e->get_Intensity(&v), S_OK);
        EXPECT_EQ(v, c.stored);
    }
}

// Everything a refused write must leave as it was.
struct Snapshot {
    LONG scale, intensity;
    DWORD start, length;
    BYTE mask[8];

    // Reads the members directly and not through the getters, so it also sees the derived start,
    // length and mask that no getter reports.
    explicit Snapshot(const Lumisect& e)
        : scale(e.m_scale), intensity(e.m_intensity), start(e.m_processStart),
          length(e.m_processLength) {
        std::memcpy(mask, e.m_lumaMask, 8);
    }
    bool operator==(const Snapshot& o) const {
        return scale == o.scale && intensity == o.intensity && start == o.start &&
               length == o.length && std::memcmp(mask, o.mask, 8) == 0;
    }
};

TEST(Parameters, RefusedWritesChangeNothing) {
    // Scale fails when the truncated value is outside 0 to 100, while Intensity fails only when
    // the value is not a 32-bit number. Index 2 and above fail whatever the value is, even a valid
    // 50.
    constexpr MP_DATA nan = std::numeric_limits<MP_DATA>::quiet_NaN();
    constexpr MP_DATA inf = std::numeric_limits<MP_DATA>::infinity();
    const struct {
        DWORD index;
        MP_DATA value;
    } setParam[] = {
        {0, -1.0f}, {0, 101.0f}, {0, -2147483648.0f},  {0, nan},
        {0, inf},   {0, -inf},   {0, 2147483648.0f},   {1, nan},
        {1, inf},   {1, -inf},   {1, 3.0e9f},          {1, -2147483904.0f},
        {2, 10.0f}, {2, nan},    {0xFFFFFFFFu, 50.0f},
    };
    auto e = MakeEffect(false);
    GiveYuy2Geometry(*e, kWidth, kHeight);
    // Neither value is the initial 100, so a refused write that resets a parameter would show up
    // as well.
    ASSERT_EQ(e->put_scale(37), S_OK);
    ASSERT_EQ(e->put_Intensity(50), S_OK);
    const Snapshot before(*e);

    for (const auto& c : setParam) {
        EXPECT_EQ(e->SetParam(c.index, c.value), E_INVALIDARG)
            << "index " << c.index << " value " << c.value;
        EXPECT_TRUE(Snapshot(*e) == before) << "index " << c.index << " value " << c.value;
    }
    for (LONG scale : {-1, 101, std::numeric_limits<std::int32_t>::min(),
                       std::numeric_limits<std::int32_t>::max()}) {
        EXPECT_EQ(static_cast<ILumisect&>(*e).put_scale(scale), E_INVALIDARG) << scale;
        EXPECT_TRUE(Snapshot(*e) == before) << scale;
    }
    // The bytes must also still follow the old values: Scale 37 starts at byte 904 of a line and
    // Intensity 50 gives the mask 0xF8.
    ExpectProcessed(*e, 904, 0xF8, 1);
}

TEST(Parameters, ScaleWriteMovesTheUntouchedPart) {
    // Scale -> first processed byte of a 1440-byte line.
    const struct {
        LONG scale;
        // Each start is a multiple of 8 bytes, which is four pixels. Scale 0 starts at the end of
        // the line, so nothing changes, and Scale 100 starts at byte 0.
        DWORD start;
    } cases[] = {{50, 720}, {13, 1248}, {99, 16}, {0, kLine}, {100, 0}};
    for (bool mmx : {false, true}) {
        for (const WritePath& path : kWritePaths) {
            // A new object for each write path keeps values written through one interface from
            // hiding a fault in the other.
            auto e = MakeEffect(mmx);
            GiveYuy2Geometry(*e, kWidth, kHeight);
            // Fixes the mask at 0x80, so that Scale is the one thing that varies below.
            ASSERT_EQ(path.intensity(*e, 100), S_OK);
            for (const auto& c : cases) {
                SCOPED_TRACE(::testing::Message()
                             << path.name << (mmx ? " mmx" : " plain") << " scale " << c.scale);
                ASSERT_EQ(path.scale(*e, c.scale), S_OK);
                ExpectProcessed(*e, c.start, 0x80, static_cast<unsigned>(c.scale));
            }
        }
    }
}

TEST(Parameters, IntensityWriteChangesTheLumaBytes) {
    // Intensity -> mask byte, including values beyond the declared range.
    const struct {
        LONG intensity;
        // The rows fit clearing n low bits, where n is the intensity divided by 13, truncated
        // toward zero and taken modulo 32. So 50 gives 3 and 0xF8, 104 gives 8 and 0x00, -13 gives
        // -1, which becomes 31 and clears the byte, and 416 gives 32, which becomes 0 and keeps
        // it.
        BYTE mask;
    } cases[] = {{100, 0x80}, {26, 0xFC},  {12, 0xFF},  {50, 0xF8},
                 {104, 0x00}, {-13, 0x00}, {-12, 0xFF}, {416, 0xFF}};
    for (bool mmx : {false, true}) {
        for (const WritePath& path : kWritePaths) {
            auto e = MakeEffect(mmx);
            GiveYuy2Geometry(*e, kWidth, kHeight);
            ASSERT_EQ(path.scale(*e, 100), S_OK);
            for (const auto& c : cases) {
                SCOPED_TRACE(::testing::Message() << path.name << (mmx ? " mmx" : " plain")
                                                  << " intensity " << c.intensity);
                ASSERT_EQ(path.intensity(*e, c.intensity), S_OK);
                // A negative intensity wraps in the cast, which is well defined and affects only
                // the seed of the random frame.
                ExpectProcessed(*e, 0, c.mask, static_cast<unsigned>(c.intensity));
            }
        }
    }
}

TEST(Parameters, ScaleWrittenBeforeTheTypeTakesEffectWithIt) {
    auto e = MakeEffect(false);
    ASSERT_EQ(e->put_scale(50), S_OK);
    // Without a media type there is no line length to take a share of, so start and length stay 0.
    // The stored 50 has to be applied when the geometry arrives, giving byte 720.
    EXPECT_EQ(e->m_processStart, 0u);
    EXPECT_EQ(e->m_processLength, 0u);
    ASSERT_EQ(e->put_Intensity(26), S_OK);
    GiveYuy2Geometry(*e, kWidth, kHeight);
    ExpectProcessed(*e, 720, 0xFC, 7);
}

TEST(Parameters, UnsupportedMethodsWriteNothing) {
    auto e = MakeEffect(false);
    // The address of e serves as a recognizable value for the two output pointers. It is compared
    // at the end and not dereferenced.
    WCHAR* text = reinterpret_cast<WCHAR*>(&e);
    GUID guid = ids::CLSID_Lumisect;
    MP_TIMEDATA timeData = 0x1234;
    MP_ENVELOPE_SEGMENT segment{};
    IMediaObjectInPlace* clone = reinterpret_cast<IMediaObjectInPlace*>(&e);
    REFERENCE_TIME latency = 0x5555;

    EXPECT_EQ(e->GetParamText(0, &text), E_NOTIMPL);
    EXPECT_EQ(e->GetSupportedTimeFormat(0, &guid), E_NOTIMPL);
    EXPECT_EQ(e->GetCurrentTimeFormat(&guid, &timeData), E_NOTIMPL);
    EXPECT_EQ(e->AddEnvelope(0, 1, &segment), E_NOTIMPL);
    EXPECT_EQ(e->FlushEnvelope(0, 0, 1000), E_NOTIMPL);
    EXPECT_EQ(e->SetTimeFormat(guid, 0), E_NOTIMPL);
    EXPECT_EQ(e->Clone(&clone), E_NOTIMPL);
    EXPECT_EQ(e->GetLatency(&latency), E_NOTIMPL);

    // A host might use or release whatever it finds in these variables, so the refused calls must
    // leave them as they were.
    EXPECT_EQ(text, reinterpret_cast<WCHAR*>(&e));
    EXPECT_TRUE(GuidEquals(guid, ids::CLSID_Lumisect));
    EXPECT_EQ(timeData, 0x1234u);
    EXPECT_EQ(clone, reinterpret_cast<IMediaObjectInPlace*>(&e));
    EXPECT_EQ(latency, 0x5555);
}

} // namespace
} // namespace lumisect
