// Streaming: the held input, ProcessOutput's taking of whole lines, time
// stamps, the buffers' reference counts, and the object's lock.
#include "support/expected_picture.h"
#include "support/media_buffer.h"
#include "support/test_effect.h"
#include "support/video_type.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace lumisect {
namespace {

using testing::ExpectedPicture;
using testing::MakeEffect;
using testing::SetIntensity;
using testing::SetScale;
using testing::TestBuffer;
using testing::VideoType;
using testing::VideoTypeDesc;

// ProcessOutput sets both time bits together, even for an input given with TIME alone. The tests
// compare dwStatus for equality, so a missing bit and an unexpected extra one both fail.
constexpr DWORD kTimeFlags = DMO_OUTPUT_DATA_BUFFERF_TIME | DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH;
constexpr DWORD kIncomplete = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
constexpr REFERENCE_TIME kStamp = 4'000'000;
constexpr REFERENCE_TIME kDuration = 333'667;
// A value that neither a real stamp nor a zeroed field has, so finding it after a call proves the
// field was not written.
constexpr REFERENCE_TIME kUntouched = -12345;

// Random picture bytes without 0xEE, the fill of a fresh TestBuffer, and
// without the values posterizing could turn into 0xEE, so that any output
// byte still 0xEE was never written.
std::vector<BYTE> Picture(std::size_t n, unsigned seed) {
    // The seed fixes the whole sequence, so a failing picture comes back unchanged on the next
    // run. Tests that use two inputs give them different seeds to tell their outputs apart.
    std::mt19937 rng(seed);
    std::vector<BYTE> v(n);
    for (auto& b : v) {
        b = static_cast<BYTE>(rng());
        if (b >= 0xE0 && b <= 0xEF)
            b = 0x5A;
    }
    return v;
}

// What one ProcessOutput call left behind. The record carries the buffer as a plain pointer and
// takes no reference, so copies of an Output do not disturb the reference counts the tests check.
struct Output {
    HRESULT hr;
    DMO_OUTPUT_DATA_BUFFER record;
    DWORD status;
};

// Makes one output from stream 0. Status and time fields are filled with marker values first, so a
// caller can tell a field set to zero from one left alone: after a refusal dwStatus must still be
// 0xDEAD, while a call with nothing to make must have set it to 0. `buffer` may be null, which is
// a case of its own in NothingHeldMakesNothing.
Output Produce(VideoEffectBase& e, IMediaBuffer* buffer) {
    Output o{};
    o.record.pBuffer = buffer;
    o.record.dwStatus = 0xDEAD;
    o.record.rtTimestamp = kUntouched;
    o.record.rtTimelength = kUntouched;
    o.status = 0xDEAD;
    o.hr = e.ProcessOutput(0, 1, &o.record, &o.status);
    return o;
}

// The parameter: whether the processor has MMX, which decides the kernel.
class Streaming : public ::testing::TestWithParam<bool> {
protected:
    // An effect with both streams set to `desc`, Scale 50 and Intensity 100.
    std::unique_ptr<testing::TestEffect> Make(const VideoTypeDesc& desc = {}) {
        auto e = MakeEffect(GetParam());
        VideoType type(desc);
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions can stand only in functions
        // returning void. A refused type is still reported, and the test goes on with the effect.
        EXPECT_EQ(e->SetInputType(0, type.get(), 0), S_OK);
        EXPECT_EQ(e->SetOutputType(0, type.get(), 0), S_OK);
        SetScale(*e, 50);
        SetIntensity(*e, 100);
        return e;
    }

    // What a picture `width` pixels wide must become; by default with the
    // parameters Make() gives.
    ExpectedPicture Look(LONG width, LONG scale = 50, LONG intensity = 100) const {
        // `lift` has to follow the same parameter that Make() hands to MakeEffect, otherwise the
        // model would describe the other kernel. Tests that change Scale, Intensity or the picture
        // width must pass the same values here.
        return {.scale = scale, .width = width, .intensity = intensity, .lift = GetParam()};
    }
};

TEST_P(Streaming, WholeFrameWithTimeStamp) {
    const VideoType type;
    const DWORD frame = type.FrameBytes();
    // 1440 bytes a line times 480 lines. The literal pins the default type, on which the
    // 345600-byte halves in the next test also rest.
    ASSERT_EQ(frame, 691200u);
    TestBuffer in(frame), out(frame);
    in.Fill(Picture(frame, 1));
    {
        // The effect lives only in this inner block, so the counts checked after it show what is
        // left once the effect is gone.
        auto e = Make();
        ASSERT_EQ(e->ProcessInput(0, &in,
                                  DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH,
                                  kStamp, kDuration),
                  S_OK);
        // One reference is the test's own, the other belongs to the effect for as long as it holds
        // the input.
        EXPECT_EQ(in.RefCount(), 2);
        // Starts at a value that is neither 0 nor ACCEPT_DATA, so the call has to write it for the
        // check to pass.
        DWORD status = 7;
        ASSERT_EQ(e->GetInputStatus(0, &status), S_OK);
        EXPECT_EQ(status, 0u) << "holding";

        const Output o = Produce(*e, &out);
        ASSERT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.status, 0u);
        EXPECT_EQ(out.length(), frame);
        EXPECT_EQ(o.record.dwStatus, kTimeFlags);
        EXPECT_EQ(o.record.rtTimestamp, kStamp);
        EXPECT_EQ(o.record.rtTimelength, kDuration);
        EXPECT_TRUE(out.Contents() == Look(720).Frame(in.Contents(), 1440));
        ASSERT_EQ(e->GetInputStatus(0, &status), S_OK);
        EXPECT_EQ(status, DWORD{DMO_INPUT_STATUSF_ACCEPT_DATA});
        EXPECT_EQ(in.RefCount(), 1) << "a finished input is let go";
    }
    EXPECT_EQ(in.RefCount(), 1);
    EXPECT_EQ(out.RefCount(), 1);
}

TEST_P(Streaming, HalfCapacityTakesHalfAtATime) {
    const DWORD frame = VideoType().FrameBytes();
    // Each half holds 345600 / 1440 = 240 whole lines, so the line rounding takes nothing off and
    // two calls use up the input. The first reports INCOMPLETE, the second does not, and both
    // carry the stamp of the one input they came from.
    TestBuffer in(frame), first(frame / 2), second(frame / 2);
    in.Fill(Picture(frame, 2));
    auto e = Make();
    ASSERT_EQ(e->ProcessInput(0, &in, DMO_INPUT_DATA_BUFFERF_TIME, kStamp, kDuration), S_OK);
    const Output a = Produce(*e, &first);
    ASSERT_EQ(a.hr, S_OK);
    EXPECT_EQ(first.length(), 345600u);
    EXPECT_EQ(a.record.dwStatus, kTimeFlags | kIncomplete);
    EXPECT_EQ(a.record.rtTimestamp, kStamp);
    EXPECT_EQ(a.record.rtTimelength, kDuration) << "carried without the TIMELENGTH flag";
    EXPECT_EQ(in.RefCount(), 2) << "still held";
    const Output b = Produce(*e, &second);
    ASSERT_EQ(b.hr, S_OK);
    EXPECT_EQ(second.length(), 345600u);
    EXPECT_EQ(b.record.dwStatus, kTimeFlags);
    EXPECT_EQ(b.record.rtTimestamp, kStamp);
    EXPECT_EQ(b.record.rtTimelength, kDuration);
    EXPECT_EQ(in.RefCount(), 1);

    std::vector<BYTE> joined = first.Contents();
    const auto rest = second.Contents();
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_TRUE(joined == Look(720).Frame(in.Contents(), 1440));
}

// Small capacities take whole lines only; joined, the outputs are the frame
// made in one go, so no line is split or shifted.
TEST_P(Streaming, PartialOutputsEndOnLineBoundaries) {
    // `takes` lists the length expected from each successive call. An empty list means that the
    // first call must be refused.
    struct Case {
        DWORD held, capacity;
        std::vector<DWORD> takes;
    };
    const DWORD line = 32; // 16 pixels
    // Worked through for the first case: 128 bytes are held and 100 / 32 gives 3 whole lines, so
    // 96 bytes go out and 32 remain for the second call. With 144 held and room for 80, the first
    // call takes 2 lines; the 80 left then fit entirely, so they go out as 2 lines and the 16-byte
    // tail. A tail leaves only with a call that empties the input.
    const Case cases[] = {
        {4 * line, 100, {96, 32}},
        {4 * line, 2 * line, {64, 64}},
        {4 * line + 16, 64, {64, 64, 16}}, // a tail of half a line
        {4 * line + 16, 80, {64, 80}},     // the rest fits, tail and all
        {4 * line + 16, 4 * line + 15, {128, 16}},
        {line / 2, line / 4, {}}, // not one line fits: refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "held " << c.held << " capacity " << c.capacity);
        TestBuffer in(c.held);
        auto e = Make({.width = 16, .height = 5});
        in.Fill(Picture(c.held, c.held + c.capacity));
        ASSERT_EQ(e->ProcessInput(0, &in, 0, 0, 0), S_OK);
        std::vector<BYTE> joined;
        for (std::size_t i = 0; i < c.takes.size(); ++i) {
            TestBuffer out(c.capacity);
            const Output o = Produce(*e, &out);
            ASSERT_EQ(o.hr, S_OK);
            const bool last = i + 1 == c.takes.size();
            // Only the call that finishes the input may drop INCOMPLETE. No time bits are
            // expected, since the input came without a stamp.
            EXPECT_EQ(o.record.dwStatus, last ? 0u : kIncomplete);
            EXPECT_EQ(o.record.rtTimestamp, kUntouched) << "no stamp, no time written";
            ASSERT_EQ(out.length(), c.takes[i]);
            // AllBytes covers the full capacity, Contents only the reported length. The bytes
            // between the two must still carry the fill.
            const auto all = out.AllBytes();
            for (DWORD b = out.length(); b < c.capacity; ++b)
                ASSERT_EQ(all[b], 0xEE) << "byte " << b << " beyond the reported length";
            const auto got = out.Contents();
            joined.insert(joined.end(), got.begin(), got.end());
        }
        // Here 16 bytes are held and 8 fit: neither a whole 32-byte line nor the whole rest, so
        // the call is refused and the held length stays as it was.
        if (c.takes.empty()) {
            TestBuffer out(c.capacity);
            EXPECT_EQ(Produce(*e, &out).hr, E_INVALIDARG);
            EXPECT_EQ(e->m_heldLength, c.held);
        } else {
            EXPECT_TRUE(joined == Look(16).Frame(in.Contents(), line));
            EXPECT_EQ(in.RefCount(), 1);
        }
    }
}

TEST_P(Streaming, CapacityBelowOneLineIsRefusedAndKeepsTheInput) {
    const DWORD line = 1440;
    for (DWORD capacity : {DWORD{0}, DWORD{1}, line - 1}) {
        SCOPED_TRACE(capacity);
        TestBuffer in(4 * line), small(capacity), big(4 * line);
        auto e = Make({.width = 720, .height = 4});
        in.Fill(Picture(4 * line, 5));
        ASSERT_EQ(e->ProcessInput(0, &in, DMO_INPUT_DATA_BUFFERF_TIME, kStamp, kDuration), S_OK);
        small.SetLength(0);
        // Read after the test's own SetLength, so that any later change in the count would come
        // from the effect. A refused call must not set the length at all, not even to the 0 it
        // already has.
        const int calls = small.SetLengthCalls();
        const Output o = Produce(*e, &small);
        EXPECT_EQ(o.hr, E_INVALIDARG);
        EXPECT_EQ(o.record.dwStatus, 0xDEADu) << "not written on failure";
        EXPECT_EQ(small.length(), 0u);
        EXPECT_EQ(small.SetLengthCalls(), calls);
        const auto bytes = small.AllBytes();
        for (BYTE b : bytes)
            ASSERT_EQ(b, 0xEE);
        EXPECT_EQ(e->m_heldLength, 4 * line);
        // Length and pointer together say where the next take begins. Both must still describe the
        // untouched input, or the retry with `big` would lose lines.
        EXPECT_EQ(e->m_heldData, in.data());
        // A buffer that fits still gets the whole input with its stamp.
        const Output o2 = Produce(*e, &big);
        ASSERT_EQ(o2.hr, S_OK);
        EXPECT_EQ(big.length(), 4 * line);
        EXPECT_EQ(o2.record.dwStatus, kTimeFlags);
        EXPECT_TRUE(big.Contents() == Look(720).Frame(in.Contents(), line));
    }
}

// Every byte of the reported length holds its input byte, posterized or
// copied: the bytes past the picture in a wide stride and the tail after the
// last whole line alike.
TEST_P(Streaming, PaddingAndTailAreCopied) {
    // biWidth 720 gives the stride; the input's picture is 704 pixels wide.
    const DWORD held = 2 * 1440 + 700;
    // 3580 bytes: two lines of 1440 and a tail of 700 that does not make a third. Both buffers
    // have this size, so everything fits in one call.
    TestBuffer input(held), output(held);
    auto e = MakeEffect(GetParam());
    // The target rectangle narrows the picture to 704 pixels while the stride stays 1440, which
    // leaves 32 bytes of padding on each line. The output type has the same stride but a 720-pixel
    // target, which must not widen the posterized part.
    VideoType in({.width = 720, .height = 3, .target = {0, 0, 704, 0}});
    VideoType out({.width = 720, .height = 3, .target = {0, 0, 720, 0}});
    ASSERT_EQ(e->SetInputType(0, in.get(), 0), S_OK);
    ASSERT_EQ(e->SetOutputType(0, out.get(), 0), S_OK);
    SetScale(*e, 100);
    SetIntensity(*e, 100);
    // The posterized part of a line ends at byte 704 * 2 = 1408. Bytes 1408 to 1439 are the
    // padding compared below.
    ASSERT_EQ(e->m_processStart + e->m_processLength, 1408u);
    input.Fill(Picture(held, 6));
    ASSERT_EQ(e->ProcessInput(0, &input, 0, 0, 0), S_OK);
    ASSERT_EQ(Produce(*e, &output).hr, S_OK);
    ASSERT_EQ(output.length(), held);
    const auto src = input.Contents();
    const auto dst = output.Contents();
    EXPECT_TRUE(dst == Look(704, 100).Frame(src, 1440)) << "the input picture is 704 wide";
    // The model comparison above covers these bytes too; comparing them directly with the source
    // keeps the check independent of how the model treats padding.
    for (DWORD line = 0; line < 2; ++line)
        EXPECT_TRUE(std::equal(dst.begin() + line * 1440 + 1408, dst.begin() + (line + 1) * 1440,
                               src.begin() + line * 1440 + 1408))
            << "padding of line " << line;
    EXPECT_TRUE(std::equal(dst.begin() + 2880, dst.end(), src.begin() + 2880)) << "the tail";
}

// Buffers that end right before a no-access page: any overrun faults here.
TEST_P(Streaming, ExactBuffersAreNeverOverrun) {
    // `held` and `capacity` are bytes per buffer. `produced` differs from `held` where the output
    // lines are longer than the input lines, because each input line then fills a whole output
    // line.
    struct Case {
        const char* name;
        VideoTypeDesc in, out;
        DWORD held, capacity;
        DWORD produced; // output bytes of all calls together
    };
    // With 720 pixels in and 800 out, two lines of 1440 become two of 1600, so 2880 bytes in give
    // 3200 out. When the capacity is only 2880, one 1600-byte line fits per call and it takes two
    // calls to reach the same 3200. In the last case 1445 bytes hold one line of 1444, so the four
    // lines need four calls.
    const Case cases[] = {
        {"odd width", {.width = 13, .height = 3}, {.width = 13, .height = 3}, 78, 78, 78},
        {"width 722", {.width = 722, .height = 2}, {.width = 722, .height = 2}, 2888, 2888, 2888},
        {"width 5, tail", {.width = 5, .height = 3}, {.width = 5, .height = 3}, 27, 27, 27},
        {"wider output",
         {.width = 720, .height = 2},
         {.width = 800, .height = 2, .target = {0, 0, 800, 0}},
         2880,
         3200,
         3200}, // whole 1600-byte output lines
        {"wider output, exact input",
         {.width = 720, .height = 2},
         {.width = 800, .height = 2, .target = {0, 0, 800, 0}},
         2880,
         2880,
         3200}, // one output line per call
        {"narrow capacity",
         {.width = 722, .height = 4},
         {.width = 722, .height = 4},
         5776,
         1445,
         5776},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoType in(c.in), out(c.out);
        for (LONG scale : {0, 37, 100}) {
            TestBuffer input(c.held);
            auto e = MakeEffect(GetParam());
            ASSERT_EQ(e->SetInputType(0, in.get(), 0), S_OK);
            ASSERT_EQ(e->SetOutputType(0, out.get(), 0), S_OK);
            SetScale(*e, scale);
            SetIntensity(*e, 65);
            input.Fill(Picture(c.held, scale));
            ASSERT_EQ(e->ProcessInput(0, &input, 0, 0, 0), S_OK);
            std::vector<BYTE> joined;
            // The loop ends when the effect lets go of the input. The limit of 16 is well above
            // the four calls the longest case needs, and keeps the test from running forever if
            // the input is never used up.
            for (int guard = 0; guard < 16 && e->m_heldBuffer; ++guard) {
                TestBuffer output(c.capacity);
                ASSERT_EQ(Produce(*e, &output).hr, S_OK);
                ASSERT_GT(output.length(), 0u) << "progress every call";
                const auto got = output.Contents();
                // Picture() yields no 0xEE, so one inside the reported length is leftover fill
                // from the fresh output buffer.
                for (BYTE b : got)
                    ASSERT_NE(b, 0xEE) << "a reported byte that was never written";
                joined.insert(joined.end(), got.begin(), got.end());
            }
            EXPECT_EQ(e->m_heldBuffer, nullptr) << "the input is used up";
            EXPECT_EQ(joined.size(), c.produced);
            // The model keeps the input's stride, so it can be compared only when both strides
            // agree. The wider outputs are checked by their size and for unwritten bytes.
            if (in.Stride() == out.Stride()) {
                EXPECT_TRUE(joined ==
                            Look(c.in.width, scale, 65).Frame(input.Contents(), in.Stride()))
                    << "scale " << scale;
            }
            // The effect is still alive here, so the reference was dropped when the input ran out
            // and not by the destructor.
            EXPECT_EQ(input.RefCount(), 1);
        }
    }
}

TEST_P(Streaming, UntimedInputLeavesTheTimeFieldsAlone) {
    // The 64-byte input is two lines of 32 and `out` holds one, so two calls are needed and the
    // second reuses the same buffer. The time fields must stay alone on both the partial and the
    // final output.
    TestBuffer in(64), out(32), earlier(64);
    auto e = Make({.width = 16, .height = 2});
    in.Fill(Picture(64, 8));
    // A stamp on an earlier input is not carried over to an untimed one.
    earlier.Fill(Picture(64, 9));
    ASSERT_EQ(e->ProcessInput(0, &earlier, DMO_INPUT_DATA_BUFFERF_TIME, kStamp, kDuration), S_OK);
    // TIMELENGTH without TIME counts as untimed, and the stamp and duration passed along are
    // ignored. The reverse is not symmetric: TIME alone carries both values, as
    // HalfCapacityTakesHalfAtATime shows.
    ASSERT_EQ(e->ProcessInput(0, &in, DMO_INPUT_DATA_BUFFERF_TIMELENGTH, kStamp, kDuration), S_OK);
    const Output a = Produce(*e, &out);
    ASSERT_EQ(a.hr, S_OK);
    EXPECT_EQ(a.record.dwStatus, kIncomplete);
    EXPECT_EQ(a.record.rtTimestamp, kUntouched);
    EXPECT_EQ(a.record.rtTimelength, kUntouched);
    const Output b = Produce(*e, &out);
    ASSERT_EQ(b.hr, S_OK);
    EXPECT_EQ(b.record.dwStatus, 0u);
    EXPECT_EQ(b.record.rtTimestamp, kUntouched);
}

TEST_P(Streaming, SecondInputReplacesTheFirst) {
    TestBuffer first(64), second(64), out(64);
    auto e = Make({.width = 16, .height = 2});
    first.Fill(Picture(64, 10));
    second.Fill(Picture(64, 11));
    ASSERT_EQ(e->ProcessInput(0, &first, 0, 0, 0), S_OK);
    ASSERT_EQ(e->ProcessInput(0, &second, 0, 0, 0), S_OK) << "never DMO_E_NOTACCEPTING";
    // The replaced input is released at once, though none of it was ever taken. Its picture is
    // lost, and the output below comes from the second input alone.
    EXPECT_EQ(first.RefCount(), 1);
    EXPECT_EQ(second.RefCount(), 2);
    ASSERT_EQ(Produce(*e, &out).hr, S_OK);
    EXPECT_TRUE(out.Contents() == Look(16).Frame(second.Contents(), 32));
    EXPECT_EQ(second.RefCount(), 1);
    // The same buffer again: held once.
    ASSERT_EQ(e->ProcessInput(0, &second, 0, 0, 0), S_OK);
    ASSERT_EQ(e->ProcessInput(0, &second, 0, 0, 0), S_OK);
    // Giving the held buffer again must balance one new reference with one release. A count of 3
    // would be a leak, and 1 would leave the effect with a pointer it does not own.
    EXPECT_EQ(second.RefCount(), 2);
}

TEST_P(Streaming, NothingHeldMakesNothing) {
    TestBuffer in(64), out(64);
    auto e = Make({.width = 16, .height = 2});
    // A nonzero length to start with, so the 0 below shows that ProcessOutput emptied the buffer
    // itself.
    out.SetLength(10);
    const Output o = Produce(*e, &out);
    // Nothing to make is a success code and not a refusal, so the status words are cleared here,
    // where a failed call leaves them at 0xDEAD.
    EXPECT_EQ(o.hr, S_FALSE);
    EXPECT_EQ(out.length(), 0u);
    EXPECT_EQ(o.record.dwStatus, 0u);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(Produce(*e, nullptr).hr, S_FALSE);

    // Holding, but no output buffer: the input stays.
    in.Fill(Picture(64, 12));
    ASSERT_EQ(e->ProcessInput(0, &in, 0, 0, 0), S_OK);
    // Without a buffer there is nowhere to put the picture: the same S_FALSE, but the held bytes
    // and the reference stay for a later call.
    const Output none = Produce(*e, nullptr);
    EXPECT_EQ(none.hr, S_FALSE);
    EXPECT_EQ(none.record.dwStatus, 0u);
    EXPECT_EQ(e->m_heldLength, 64u);
    EXPECT_EQ(in.RefCount(), 2);
}

TEST_P(Streaming, EmptyInputGivesAnEmptyOutput) {
    TestBuffer in(64), out(64);
    auto e = Make({.width = 16, .height = 2});
    // `in` was never filled, so its length is 0. It is held all the same: the input status turns
    // to 0, and the next output is S_OK with the stamp, where nothing held would give S_FALSE.
    // Whether an input is held therefore cannot be judged by its length.
    ASSERT_EQ(e->ProcessInput(0, &in, DMO_INPUT_DATA_BUFFERF_TIME, kStamp, kDuration), S_OK);
    DWORD status = 7;
    ASSERT_EQ(e->GetInputStatus(0, &status), S_OK);
    EXPECT_EQ(status, 0u);
    out.SetLength(5);
    const Output o = Produce(*e, &out);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(out.length(), 0u);
    EXPECT_EQ(o.record.dwStatus, kTimeFlags);
    ASSERT_EQ(e->GetInputStatus(0, &status), S_OK);
    EXPECT_EQ(status, DWORD{DMO_INPUT_STATUSF_ACCEPT_DATA});
    EXPECT_EQ(in.RefCount(), 1);
}

TEST_P(Streaming, DisabledCopiesTheInput) {
    TestBuffer in(70), out(70);
    auto e = Make({.width = 16, .height = 2});
    // Make() has set Scale 50 and Intensity 100, which would change the picture, so equal bytes
    // show that the disabled effect bypasses them. The 70 bytes are two lines of 32 and a tail of
    // 6.
    ASSERT_EQ(e->SetEnable(0), S_OK);
    in.Fill(Picture(70, 13));
    ASSERT_EQ(e->ProcessInput(0, &in, 0, 0, 0), S_OK);
    ASSERT_EQ(Produce(*e, &out).hr, S_OK);
    EXPECT_TRUE(out.Contents() == in.Contents());
}

TEST_P(Streaming, TypesChangedWhileHolding) {
    // A cleared input type keeps its recorded geometry for the held input.
    TestBuffer in(64), out(64);
    auto e = Make({.width = 16, .height = 2});
    in.Fill(Picture(64, 14));
    ASSERT_EQ(e->ProcessInput(0, &in, 0, 0, 0), S_OK);
    ASSERT_EQ(e->SetInputType(0, nullptr, DMO_SET_TYPEF_CLEAR), S_OK);
    EXPECT_EQ(e->m_heldLength, 64u) << "clearing a type keeps the held input";
    ASSERT_EQ(Produce(*e, &out).hr, S_OK);
    EXPECT_TRUE(out.Contents() == Look(16).Frame(in.Contents(), 32));

    // A cleared output type stops output, and the input waits.
    ASSERT_EQ(e->SetInputType(0, VideoType({.width = 16, .height = 2}).get(), 0), S_OK);
    ASSERT_EQ(e->ProcessInput(0, &in, 0, 0, 0), S_OK);
    ASSERT_EQ(e->SetOutputType(0, nullptr, DMO_SET_TYPEF_CLEAR), S_OK);
    EXPECT_EQ(Produce(*e, &out).hr, DMO_E_TYPE_NOT_SET);
    EXPECT_EQ(in.RefCount(), 2);

    // A wider input type set while holding: the next lines follow it, inside
    // the buffers.
    ASSERT_EQ(e->SetInputType(0, nullptr, DMO_SET_TYPEF_CLEAR), S_OK);
    VideoType wide({.width = 40, .height = 2});
    ASSERT_EQ(e->SetInputType(0, wide.get(), 0), S_OK);
    ASSERT_EQ(e->SetOutputType(0, wide.get(), 0), S_OK);
    // One byte short of the 64 held, so neither the whole rest nor an 80-byte line fits. That
    // leaves nothing the effect could take.
    TestBuffer small(63);
    ASSERT_EQ(Produce(*e, &small).hr, E_INVALIDARG) << "63 bytes hold no line of 80";
    // Now the rest fits. Since 64 / 80 gives no whole line, all of it counts as tail and goes out
    // without being posterized.
    TestBuffer roomy(200);
    ASSERT_EQ(Produce(*e, &roomy).hr, S_OK);
    EXPECT_TRUE(roomy.Contents() == in.Contents()) << "no whole line: copied as it is";
}

TEST_P(Streaming, BufferErrorsPassThroughAndKeepTheInput) {
    using Breaker = void (TestBuffer::*)(HRESULT);
    // Breaks one call of the output buffer at a time. Whichever fails, its code must come back
    // unchanged and the held input must not move on, so progress may be recorded only after every
    // buffer call has succeeded.
    for (Breaker breaker :
         {Breaker{&TestBuffer::FailGetBufferAndLength}, Breaker{&TestBuffer::FailGetMaxLength},
          Breaker{&TestBuffer::FailSetLength}}) {
        TestBuffer in(64), out(64);
        auto e = Make({.width = 16, .height = 2});
        in.Fill(Picture(64, 15));
        ASSERT_EQ(e->ProcessInput(0, &in, DMO_INPUT_DATA_BUFFERF_TIME, kStamp, kDuration), S_OK);
        (out.*breaker)(E_OUTOFMEMORY);
        const Output o = Produce(*e, &out);
        EXPECT_EQ(o.hr, E_OUTOFMEMORY);
        EXPECT_EQ(o.record.dwStatus, 0xDEADu);
        EXPECT_EQ(o.record.rtTimestamp, kUntouched);
        EXPECT_EQ(e->m_heldLength, 64u);
        EXPECT_EQ(e->m_heldData, in.data());
        EXPECT_EQ(in.RefCount(), 2);
        (out.*breaker)(S_OK);
        // The same input again, once the buffer works: all 64 bytes come out, so the failed
        // attempt used up nothing.
        ASSERT_EQ(Produce(*e, &out).hr, S_OK);
        EXPECT_EQ(out.length(), 64u);
    }

    // An input buffer that cannot be read is not taken.
    TestBuffer in(64);
    auto e = Make({.width = 16, .height = 2});
    in.FailGetBufferAndLength(E_UNEXPECTED);
    EXPECT_EQ(e->ProcessInput(0, &in, 0, 0, 0), E_UNEXPECTED);
    // A failed ProcessInput must not keep a reference, or the caller would never get its buffer
    // back.
    EXPECT_EQ(in.RefCount(), 1);
    EXPECT_EQ(e->m_heldBuffer, nullptr);
}

TEST_P(Streaming, CheckOrders) {
    TestBuffer in(64), out(64);
    // No types are set, so each call below has at least one thing wrong. Where two are wrong, the
    // code returned shows which check comes first.
    auto e = MakeEffect(GetParam());
    // Both the index and the pointer are bad, and the index wins. The next two lines put the
    // pointer check ahead of the type check.
    EXPECT_EQ(e->ProcessInput(1, nullptr, 0, 0, 0), DMO_E_INVALIDSTREAMINDEX);
    EXPECT_EQ(e->ProcessInput(0, nullptr, 0, 0, 0), E_POINTER);
    EXPECT_EQ(e->ProcessInput(0, &in, 0, 0, 0), DMO_E_TYPE_NOT_SET);
    EXPECT_EQ(in.RefCount(), 1);

    DWORD status = 0xDEAD;
    DMO_OUTPUT_DATA_BUFFER record{&out, 0xDEAD, 0, 0};
    // A null record is reported before the count of 0. With a record present, any count other than
    // 1 is refused before the missing type is noticed.
    EXPECT_EQ(e->ProcessOutput(0, 0, nullptr, &status), E_POINTER);
    EXPECT_EQ(e->ProcessOutput(0, 0, &record, &status), E_INVALIDARG);
    EXPECT_EQ(e->ProcessOutput(0, 2, &record, &status), E_INVALIDARG);
    EXPECT_EQ(e->ProcessOutput(0, 1, &record, &status), DMO_E_TYPE_NOT_SET);
    EXPECT_EQ(status, 0xDEADu) << "not written by a failed check";
    EXPECT_EQ(record.dwStatus, 0xDEADu);
    EXPECT_EQ(e->ProcessOutput(0, 1, &record, nullptr), DMO_E_TYPE_NOT_SET);

    EXPECT_EQ(e->GetInputStatus(1, nullptr), DMO_E_INVALIDSTREAMINDEX);
    EXPECT_EQ(e->GetInputStatus(1, &status), DMO_E_INVALIDSTREAMINDEX);
    EXPECT_EQ(e->GetInputStatus(0, nullptr), E_POINTER);
    ASSERT_EQ(e->GetInputStatus(0, &status), S_OK);
    // Accepting data means only that no input is held. It is reported even here, where
    // ProcessInput would still refuse for want of a type.
    EXPECT_EQ(status, DWORD{DMO_INPUT_STATUSF_ACCEPT_DATA});

    REFERENCE_TIME latency = 0;
    EXPECT_EQ(e->GetInputMaxLatency(0, &latency), E_NOTIMPL);
    EXPECT_EQ(e->SetInputMaxLatency(0, 100), E_NOTIMPL);
    EXPECT_EQ(e->Discontinuity(7), S_OK);
    EXPECT_EQ(e->AllocateStreamingResources(), S_OK);
}

TEST_P(Streaming, FlushAndFreeLetTheInputGo) {
    using Drop = HRESULT (STDMETHODCALLTYPE VideoEffectBase::*)();
    // Both methods must meet the same contract, so one body checks them through a member pointer.
    // Its type needs STDMETHODCALLTYPE because on 32-bit x86 the COM convention differs from the
    // default one for member functions.
    for (Drop drop :
         {Drop{&VideoEffectBase::Flush}, Drop{&VideoEffectBase::FreeStreamingResources}}) {
        TestBuffer in(64), out(64);
        auto e = Make({.width = 16, .height = 2});
        in.Fill(Picture(64, 16));
        ASSERT_EQ(e->ProcessInput(0, &in, DMO_INPUT_DATA_BUFFERF_TIME, kStamp, kDuration), S_OK);
        EXPECT_EQ(((*e).*drop)(), S_OK);
        EXPECT_EQ(in.RefCount(), 1);
        EXPECT_EQ(e->m_heldData, nullptr);
        EXPECT_EQ(e->m_heldLength, 0u);
        // The time state goes together with the buffer, so no stamp outlives the input it belonged
        // to.
        EXPECT_FALSE(e->m_hasTime);
        EXPECT_EQ(e->m_timestamp, 0);
        EXPECT_EQ(e->m_timeLength, 0);
        EXPECT_EQ(Produce(*e, &out).hr, S_FALSE);
        EXPECT_TRUE(e->HasInputType()) << "the types stay";
        EXPECT_EQ(((*e).*drop)(), S_OK) << "with nothing held";
    }
}

TEST_P(Streaming, TeardownReleasesAHeldInput) {
    TestBuffer in(128), out(64);
    in.Fill(Picture(128, 17));
    {
        auto e = Make({.width = 16, .height = 4});
        ASSERT_EQ(e->ProcessInput(0, &in, 0, 0, 0), S_OK);
        // The input is four lines of 32 bytes and the output holds two, so the effect is destroyed
        // in the middle of an input.
        ASSERT_EQ(Produce(*e, &out).hr, S_OK); // half taken, half held
        EXPECT_EQ(in.RefCount(), 2);
    }
    EXPECT_EQ(in.RefCount(), 1);
    EXPECT_EQ(out.RefCount(), 1);
}

// Runs every Streaming test once per kernel. The name function replaces the bare parameter index
// in the test names.
INSTANTIATE_TEST_SUITE_P(PlainAndMmx, Streaming, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Mmx" : "Plain"; });

// Lock(1) enters and Lock(0) leaves. Two enters on one thread need two leaves before the other
// thread gets in.
TEST(StreamingLock, RecursiveAndExclusive) {
    auto e = MakeEffect(false);
    EXPECT_EQ(e->Lock(1), S_OK);
    EXPECT_EQ(e->Lock(1), S_OK);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        EXPECT_EQ(e->Lock(1), S_OK);
        entered = true;
        EXPECT_EQ(e->Lock(0), S_OK);
    });
    EXPECT_EQ(e->Lock(0), S_OK);
    // Gives the other thread time to enter if the lock wrongly let it. A slow start of that thread
    // can hide such a fault but can never make this test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load()) << "still held once";
    EXPECT_EQ(e->Lock(0), S_OK);
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_FALSE(e->m_lock.HeldByCaller());
}

TEST(StreamingLock, StrayLeavesAreRefused) {
    auto e = MakeEffect(false);
    // One leave too many, with the lock free: answered, lock intact.
    EXPECT_EQ(e->Lock(0), S_OK);
    // If the stray leave had upset the count, this enter would not leave the thread as a proper
    // owner, which the HeldByCaller check below would show.
    EXPECT_EQ(e->Lock(1), S_OK);
    // A leave from a thread that does not hold it leaves the owner holding.
    std::thread stray([&] { EXPECT_EQ(e->Lock(0), S_OK); });
    stray.join();
    EXPECT_TRUE(e->m_lock.HeldByCaller());
    EXPECT_EQ(e->Lock(0), S_OK);
    // One leave more than there were enters: the line before already freed the lock. It too
    // answers S_OK, so callers cannot learn from the result that they left once too often.
    EXPECT_EQ(e->Lock(0), S_OK);
    EXPECT_FALSE(e->m_lock.HeldByCaller());
    // Still a working lock: another thread can take and give it back.
    std::thread taker([&] {
        EXPECT_EQ(e->Lock(1), S_OK);
        EXPECT_TRUE(e->m_lock.HeldByCaller());
        EXPECT_EQ(e->Lock(0), S_OK);
    });
    taker.join();
    // Would block forever if the other thread had ended without really giving the lock back.
    EXPECT_EQ(e->Lock(1), S_OK);
    EXPECT_EQ(e->Lock(0), S_OK);
}

} // namespace
} // namespace lumisect
