/*
 * Runs DmoStream against a scripted fake effect held in the same fixture, so that a test can read
 * both what the stream returned and what the effect was told. Configure comes before Transform: it
 * settles the input and output types, after which the transform tests fill a 48-byte frame, push
 * it through and compare the result with the fake's own arithmetic. Knobs on the fake make it
 * split, stall or withhold its output, and counts of freed blocks and outstanding references show
 * whether memory and buffers were given back. The last test exercises HostBuffer alone.
 */
#include "fake_media_object.h"
#include "host/dmo_stream.h"
#include "host/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

namespace lumisect::host {
namespace {

using testing::FakeMediaObject;
using ::testing::HasSubstr;

constexpr std::int32_t kW = 8, kH = 3; // 48 bytes a frame
constexpr DWORD kFrame = kW * 2 * kH;

// The stream is given the address of dmo, so dmo is declared first: members are destroyed in
// reverse order and the fake outlives the stream.
struct Fixture {
    FakeMediaObject dmo;
    int freed = 0;
    // The stream's free function matches the malloc in the fake's GetOutputType; counting its
    // calls exposes both a leak and a double free.
    DmoStream stream{&dmo, [this](void* p) {
                         ++freed;
                         std::free(p);
                     }};
    HostBuffer in{kFrame};
    HostBuffer out{kFrame};

    void FillInput() {
        // The bytes run from 1 to 48 without a repeat, so a piece copied to the wrong place shows
        // up as a mismatch.
        std::iota(in.Data(), in.Data() + kFrame, BYTE{1});
        in.SetLengthDirect(kFrame);
    }
    // The fake's arithmetic: luma (even bytes) inverted, chroma kept.
    bool OutputIsInverted() const {
        for (DWORD i = 0; i < kFrame; ++i) {
            // The complement is computed as an int, so the cast cuts it back to one byte: 0x01
            // becomes 0xFE.
            const BYTE want = i % 2 == 0 ? static_cast<BYTE>(~in.Data()[i]) : in.Data()[i];
            if (out.Data()[i] != want)
                return false;
        }
        return true;
    }
};

std::uint32_t Read32(const std::vector<BYTE>& b, std::size_t at) {
    // Lowest byte first. The top byte is made unsigned before its shift, so that a value of 0x80
    // or more does not land in the sign bit of an int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(DmoStreamConfigure, SetsYuy2VideoInfoTypesAndFreesTheOfferedBlock) {
    Fixture f;
    f.stream.Configure(720, 480, 400000);
    const DMO_MEDIA_TYPE& in = f.dmo.inputType;
    EXPECT_TRUE(GuidEquals(in.majortype, ids::MEDIATYPE_Video));
    EXPECT_TRUE(GuidEquals(in.subtype, ids::MEDIASUBTYPE_YUY2));
    EXPECT_TRUE(GuidEquals(in.formattype, ids::FORMAT_VideoInfo));
    EXPECT_EQ(in.bFixedSizeSamples, TRUE);
    EXPECT_EQ(in.bTemporalCompression, FALSE);
    EXPECT_EQ(in.lSampleSize, 720u * 480u * 2u);
    // Asserted rather than expected, because the reads below index the vector unchecked, up to
    // byte 67.
    ASSERT_EQ(f.dmo.inputFormat.size(), 88u);
    EXPECT_EQ(Read32(f.dmo.inputFormat, 40), 400000u); // AvgTimePerFrame
    EXPECT_EQ(Read32(f.dmo.inputFormat, 48), 40u);     // biSize
    EXPECT_EQ(Read32(f.dmo.inputFormat, 52), 720u);    // biWidth
    EXPECT_EQ(Read32(f.dmo.inputFormat, 56), 480u);    // biHeight
    EXPECT_EQ(f.dmo.inputFormat[62], 16);              // biBitCount
    EXPECT_EQ(Read32(f.dmo.inputFormat, 64), 0x32595559u);
    // rcSource and rcTarget empty: the bitmap header decides.
    EXPECT_EQ(Read32(f.dmo.inputFormat, 8) | Read32(f.dmo.inputFormat, 24), 0u);
    // The output type is the effect's own offer, freed with the module's allocator.
    EXPECT_EQ(f.dmo.outputFormat, f.dmo.inputFormat);
    // One block handed out and one freed: the offer was used and neither leaked nor freed twice.
    EXPECT_EQ(f.dmo.offeredBlocks, 1);
    EXPECT_EQ(f.freed, 1);
    EXPECT_EQ(f.stream.FrameBytes(), 720u * 480u * 2u);
}

TEST(DmoStreamConfigure, FallsBackToItsOwnOutputTypeWithoutAFullOffer) {
    Fixture f;
    // With this knob off, GetOutputType still succeeds but describes only a major type and
    // subtype, with no format block. The stream must then send its own type, and there is nothing
    // to free.
    f.dmo.offerOutputCopy = false;
    f.stream.Configure(kW, kH, 0);
    EXPECT_EQ(f.dmo.outputFormat, f.dmo.inputFormat);
    EXPECT_EQ(f.freed, 0);
}

// The fake, like the effect, refuses an input whose size differs from the
// output type set: a new picture must clear the old pair first.
TEST(DmoStreamConfigure, ANewPictureReplacesBothTypesOfTheOldOne) {
    Fixture f;
    f.stream.Configure(kW, kH, 0);
    // The frame goes from 48 bytes to 128, 12 and back to 48. Each step differs from the one
    // before, so an output type left in place would make the fake refuse the new input.
    for (const auto& [w, h] : {std::pair{2 * kW, kH + 1}, std::pair{3, 2}, std::pair{kW, kH}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        f.stream.Configure(w, h, 0);
        const DWORD bytes = static_cast<DWORD>(w * 2 * h);
        EXPECT_EQ(f.dmo.inputType.lSampleSize, bytes);
        EXPECT_EQ(f.dmo.outputType.lSampleSize, bytes);
        EXPECT_EQ(f.dmo.outputFormat, f.dmo.inputFormat);
        EXPECT_EQ(f.stream.FrameBytes(), bytes);
    }
}

TEST(DmoStreamConfigure, RefusedTypeIsAnErrorNamingTheSize) {
    Fixture f;
    // The fake looks at this result only after handling a clear, so clearing the old types still
    // works and just the real SetInputType fails.
    f.dmo.setInputResult = DMO_E_TYPE_NOT_ACCEPTED;
    try {
        f.stream.Configure(640, 360, 0);
        FAIL() << "no error";
    } catch (const ToolError& e) {
        EXPECT_THAT(e.what(), HasSubstr("setting the input type (YUY2 640x360)"));
        EXPECT_THAT(e.what(), HasSubstr("0x80040205"));
    }
}

// A case pairs the most bytes the fake gives per call with the number of calls a 48-byte frame
// then takes, which is 48 / chunk rounded up.
struct ChunkCase {
    const char* name;
    DWORD chunk;
    int calls;
};

class DmoStreamTransform : public ::testing::TestWithParam<ChunkCase> {};

// However the effect splits its output, the frame comes out whole, in order,
// with the input's time, and the input buffer is given back.
TEST_P(DmoStreamTransform, AssemblesTheWholeFrame) {
    Fixture f;
    f.stream.Configure(kW, kH, 0);
    f.dmo.chunk = GetParam().chunk;
    f.FillInput();
    const FrameTime t = f.stream.Transform(f.in, {true, 1234567, 400000}, f.out);
    EXPECT_EQ(f.dmo.outputCalls, GetParam().calls);
    EXPECT_EQ(f.out.Length(), kFrame);
    EXPECT_TRUE(f.OutputIsInverted());
    EXPECT_TRUE(t.valid);
    EXPECT_EQ(t.start, 1234567);
    EXPECT_EQ(t.duration, 400000);
    EXPECT_EQ(f.dmo.inputFlags,
              DWORD{DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH});
    EXPECT_EQ(f.in.Outstanding(), 0u);
}

// A chunk of 20 gives pieces of 20, 20 and 8 bytes. A chunk of 1 makes every second piece start on
// a chroma byte, so any slip in the write position would be seen.
INSTANTIATE_TEST_SUITE_P(Chunks, DmoStreamTransform,
                         ::testing::Values(ChunkCase{"whole", kFrame, 1},
                                           ChunkCase{"halves", kFrame / 2, 2},
                                           ChunkCase{"uneven", 20, 3}, ChunkCase{"bytes", 1, 48}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DmoStreamTransformErrors, StallingOrShortOrClingingEffectsAreErrorsNotHangs) {
    struct Case {
        const char* name;
        void (*setUp)(FakeMediaObject&);
        const char* message;
    };
    const Case cases[] = {
        {"stall", [](FakeMediaObject& d) { d.stallIncomplete = true; }, "makes no progress"},
        {"nothing", [](FakeMediaObject& d) { d.produceNothing = true; }, "gave 0 bytes"},
        {"clings",
         [](FakeMediaObject& d) {
             d.keepInput = true;
             d.keepAfterFlush = true;
         },
         "keeps holding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.stream.Configure(kW, kH, 0);
        c.setUp(f.dmo);
        f.FillInput();
        try {
            f.stream.Transform(f.in, {true, 0, 0}, f.out);
            // Unlike FAIL, this does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const ToolError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
        // The fixture is new for each case, so the count starts at zero; a limit of two proves
        // that the stream gives up instead of polling on.
        EXPECT_LE(f.dmo.outputCalls, 2);
    }
}

TEST(DmoStreamTransformErrors, AnInputKeptPastItsEndIsFlushed) {
    Fixture f;
    f.stream.Configure(kW, kH, 0);
    // The fake now holds the buffer after its last byte but lets go on Flush, so the count below
    // reaches zero only if the stream flushes.
    f.dmo.keepInput = true;
    f.FillInput();
    f.stream.Transform(f.in, {true, 0, 0}, f.out);
    EXPECT_EQ(f.in.Outstanding(), 0u);
}

TEST(DmoStreamTransform, NoTimeFromTheEffectIsReportedAsNone) {
    Fixture f;
    f.stream.Configure(kW, kH, 0);
    // The input carries a valid time, but the output status has no time flags; the stream must not
    // fill in the input's time itself.
    f.dmo.stampOutput = false;
    f.FillInput();
    EXPECT_FALSE(f.stream.Transform(f.in, {true, 5, 5}, f.out).valid);
}

TEST(HostBuffer, WindowsBoundLengthAndReportTheRestOfTheBlock) {
    HostBuffer b(100);
    BYTE* p = nullptr;
    DWORD len = 7, max = 0;
    // A window at 60 in a block of 100 leaves 40 bytes: a length of 40 fits and 41 is refused. The
    // 7 put in len beforehand shows that the zero length is really written.
    b.SetWindow(60);
    ASSERT_EQ(b.GetBufferAndLength(&p, &len), S_OK);
    EXPECT_EQ(p, b.Data() + 60);
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(b.GetMaxLength(&max), S_OK);
    EXPECT_EQ(max, 40u);
    EXPECT_EQ(b.SetLength(41), E_INVALIDARG);
    EXPECT_EQ(b.SetLength(40), S_OK);
    EXPECT_EQ(b.GetMaxLength(nullptr), E_POINTER);
    EXPECT_EQ(b.GetBufferAndLength(nullptr, nullptr), E_POINTER);
    // A stray release does not wrap the count.
    EXPECT_EQ(b.Release(), 0u);
    EXPECT_EQ(b.AddRef(), 1u);
    EXPECT_EQ(b.Outstanding(), 1u);
    void* q = nullptr;
    EXPECT_EQ(b.QueryInterface(ids::IID_IMediaBuffer, &q), S_OK);
    EXPECT_EQ(q, static_cast<IMediaBuffer*>(&b));
    EXPECT_EQ(b.QueryInterface(ids::IID_IMediaObject, &q), E_NOINTERFACE);
}

} // namespace
} // namespace lumisect::host
