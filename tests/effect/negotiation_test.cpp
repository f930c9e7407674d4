// Media type negotiation: the offered type, single-type and pair rules, the
// recorded geometry, current types and size info.
#include "effect/video_format.h"
#include "support/media_buffer.h"
#include "support/test_effect.h"
#include "support/video_type.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <string>

#if defined(_WIN32)
#include <amvideo.h>
#include <dvdmedia.h>
#endif

namespace lumisect {
namespace {

using testing::MakeEffect;
using testing::MediaTypeCopy;
using testing::SameType;
using testing::SetScale;
using testing::VideoType;
using testing::VideoTypeDesc;

// Identifiers for types that must be turned down. kAudio serves twice, as a wrong major type and
// as a format type the effect doesn't know.
constexpr GUID kUyvy = {
    0x59565955, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kRgb24 = {
    0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr GUID kAudio = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Sets a type on stream 0 (input) or 1 (output).
HRESULT SetType(VideoEffectBase& e, int stream, const DMO_MEDIA_TYPE* mt, DWORD flags = 0) {
    return stream == 0 ? e.SetInputType(0, mt, flags) : e.SetOutputType(0, mt, flags);
}

// Counterpart of SetType, so that a loop over streams 0 and 1 can put both through the same
// checks.
HRESULT CurrentType(VideoEffectBase& e, int stream, DMO_MEDIA_TYPE* mt) {
    return stream == 0 ? e.GetInputCurrentType(0, mt) : e.GetOutputCurrentType(0, mt);
}

TEST(Negotiation, StreamsAndTheirInfo) {
    auto e = MakeEffect(false);
    // The variables start at a value no successful call here returns, which shows whether a call
    // wrote to them.
    DWORD in = 7, out = 7;
    EXPECT_EQ(e->GetStreamCount(nullptr, &out), E_POINTER);
    EXPECT_EQ(e->GetStreamCount(&in, nullptr), E_POINTER);
    ASSERT_EQ(e->GetStreamCount(&in, &out), S_OK);
    EXPECT_EQ(in, 1u);
    EXPECT_EQ(out, 1u);

    using InfoFn = HRESULT (STDMETHODCALLTYPE VideoEffectBase::*)(DWORD, DWORD*);
    // Pointers to members let both methods go through the same checks, which holds their behaviour
    // alike.
    for (InfoFn info : {InfoFn{&VideoEffectBase::GetInputStreamInfo},
                        InfoFn{&VideoEffectBase::GetOutputStreamInfo}}) {
        DWORD flags = 7;
        // Both arguments are wrong here, so the code returned tells which is tested first. The
        // type methods do it the other way round and look at the stream index before the pointer.
        EXPECT_EQ(((*e).*info)(5, nullptr), E_POINTER) << "the pointer is tested first";
        EXPECT_EQ(((*e).*info)(5, &flags), DMO_E_INVALIDSTREAMINDEX);
        EXPECT_EQ(flags, 7u);
        ASSERT_EQ(((*e).*info)(0, &flags), S_OK);
        EXPECT_EQ(flags, 0u);
    }
}

// Without a type on the other stream the effect offers only a major type and subtype; with one, it
// offers that type in full. Each direction gets a fresh effect, since a type left on either stream
// would change the offer.
TEST(Negotiation, OfferedTypeBeforeAndAfterTheOtherStream) {
    for (int stream : {0, 1}) {
        auto e = MakeEffect(false);
        auto offer = [&](DWORD index, DWORD typeIndex, DMO_MEDIA_TYPE* mt) {
            return stream == 0 ? e->GetInputType(index, typeIndex, mt)
                               : e->GetOutputType(index, typeIndex, mt);
        };
        MediaTypeCopy partial;
        // Each of these three calls has one mistake fewer than the one before, which pins the
        // order: stream index, type index, pointer.
        EXPECT_EQ(offer(1, 1, nullptr), DMO_E_INVALIDSTREAMINDEX);
        EXPECT_EQ(offer(0, 1, nullptr), DMO_E_NO_MORE_ITEMS);
        EXPECT_EQ(offer(0, 0, nullptr), E_POINTER);
        // Filled with junk first, so that the zeros and nulls checked below must have been written
        // by the call.
        std::memset(partial.get(), 0xAB, sizeof(DMO_MEDIA_TYPE));
        ASSERT_EQ(offer(0, 0, partial.get()), S_OK);
        EXPECT_TRUE(GuidEquals(partial->majortype, ids::MEDIATYPE_Video));
        EXPECT_TRUE(GuidEquals(partial->subtype, ids::MEDIASUBTYPE_YUY2));
        EXPECT_TRUE(IsNullGuid(partial->formattype));
        EXPECT_EQ(partial->bFixedSizeSamples, FALSE);
        EXPECT_EQ(partial->bTemporalCompression, FALSE);
        EXPECT_EQ(partial->lSampleSize, 0u);
        EXPECT_EQ(partial->pUnk, nullptr);
        EXPECT_EQ(partial->cbFormat, 0u);
        EXPECT_EQ(partial->pbFormat, nullptr);
        EXPECT_EQ(SetType(*e, stream, partial.get()), DMO_E_TYPE_NOT_ACCEPTED)
            << "the partial offer names the video wanted but is no full type";

        // Once the other stream has a type, the offer is a deep copy of it.
        VideoType other({.width = 640, .height = 360, .videoInfo2 = true});
        // The type goes on the opposite stream, 1 - stream, because the offer on one side is drawn
        // from the other.
        ASSERT_EQ(SetType(*e, 1 - stream, other.get()), S_OK);
        MediaTypeCopy full;
        ASSERT_EQ(offer(0, 0, full.get()), S_OK);
        EXPECT_TRUE(SameType(*full.get(), *other.get()));
        // Equal contents at a different address: the caller can free the offer without touching
        // the block the effect holds.
        EXPECT_NE(full->pbFormat, other.get()->pbFormat);
        // One type is all a stream has to offer, even when it is a full one.
        EXPECT_EQ(offer(0, 1, full.get()), DMO_E_NO_MORE_ITEMS);
        EXPECT_EQ(offer(1, 0, full.get()), DMO_E_INVALIDSTREAMINDEX);
    }
}

// An accepted type fills the width, height and stride of its own stream. The picture's size may
// come from a rectangle, but the stride is taken from the header's width, since the rows in memory
// are that long whatever part of them is shown.
TEST(Negotiation, AcceptedTypeRecordsTheGeometry) {
    struct Case {
        const char* name;
        VideoTypeDesc desc;
        int stream;
        LONG width, height, stride;
    };
    // A rectangle edge of 0 falls back to the header, and a negative height is recorded as
    // positive. Stride is width times bit count over 8, rounded down: 722 * 16 / 8 = 1444, and 3 *
    // 12 / 8 gives 4. The input with an rcTarget of 704 by 476 keeps a stride of 1440. A temporal
    // compression of 2 passes, while RefusedAlone shows that 1 does not.
    const Case cases[] = {
        {"720x480 input", {}, 0, 720, 480, 1440},
        {"720x480 output", {}, 1, 720, 480, 1440},
        {"top-down, rcSource.bottom 480",
         {.height = -480, .source = {0, 0, 0, 480}},
         0,
         720,
         480,
         1440},
        // The input measures its picture by rcTarget, the output by rcSource.
        {"input rcTarget",
         {.source = {0, 0, 640, 400}, .target = {0, 0, 704, 476}},
         0,
         704,
         476,
         1440},
        {"output rcSource",
         {.source = {0, 0, 640, 400}, .target = {0, 0, 704, 476}},
         1,
         640,
         400,
         1440},
        {"VIDEOINFOHEADER2", {.width = 722, .height = 2, .videoInfo2 = true}, 0, 722, 2, 1444},
        {"block longer than the header", {.cbFormat = 1000}, 0, 720, 480, 1440},
        {"temporal compression other than 1", {.temporalCompression = 2}, 0, 720, 480, 1440},
        {"12-bit pixels, stride not rounded up",
         {.width = 3, .height = 1, .bitCount = 12},
         0,
         3,
         1,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = MakeEffect(false);
        SetScale(*e, 50);
        VideoType type(c.desc);
        ASSERT_EQ(SetType(*e, c.stream, type.get()), S_OK);
        EXPECT_EQ(e->m_width[c.stream], c.width);
        EXPECT_EQ(e->m_height[c.stream], c.height);
        EXPECT_EQ(e->m_stride[c.stream], c.stride);
        // There is one bit count for both streams, unlike the width, height and stride, which are
        // held per stream.
        EXPECT_EQ(e->m_bitCount, c.desc.bitCount);
        EXPECT_EQ(e->m_width[1 - c.stream], 0) << "the other stream keeps its geometry";
        MediaTypeCopy current;
        ASSERT_EQ(CurrentType(*e, c.stream, current.get()), S_OK);
        EXPECT_TRUE(SameType(*current.get(), *type.get()));
        EXPECT_NE(current->pbFormat, type.get()->pbFormat) << "a deep copy";
    }

    // The processed stretch follows the input width: Scale 50 of 720 pixels.
    auto e = MakeEffect(false);
    // The line is 720 * 2 = 1440 bytes, and Scale 50 leaves the first 720 alone and processes the
    // other 720. Start and length are in bytes, though the numbers happen to equal the width in
    // pixels.
    SetScale(*e, 50);
    VideoType in;
    ASSERT_EQ(e->SetInputType(0, in.get(), 0), S_OK);
    EXPECT_EQ(e->m_processStart, 720u);
    EXPECT_EQ(e->m_processLength, 720u);
}

// Types that no stream accepts, alone or against a fitting other type.
struct Refusal {
    const char* name;
    VideoTypeDesc desc;
};

// Each entry departs from a description that would be accepted, so the refusal can be put down to
// what its name says. The lengths 87 and 111 are one byte short of the two format blocks, 48 + 40
// = 88 and 72 + 40 = 112, and 88 bytes are too few once the type claims VIDEOINFOHEADER2.
std::vector<Refusal> RefusedAlone() {
    // The large widths aim at 32-bit arithmetic: 0x10000000 * 16 is 2^32, which would wrap to 0,
    // and 0x08000000 * 16 is 2^31, one more than INT32_MAX. INT_MIN has no positive counterpart,
    // so its absolute value can't be taken. Seven one-bit pixels give 7 / 8 = 0 bytes a line.
    return {
        {"cbFormat 87", {.cbFormat = 87}},
        {"VIDEOINFOHEADER2 with 88 bytes", {.videoInfo2 = true, .cbFormat = 88}},
        {"VIDEOINFOHEADER2 with 111 bytes", {.videoInfo2 = true, .cbFormat = 111}},
        {"no format block", {.formatBlock = false}},
        {"unknown format type", {.formattype = kAudio}},
        {"rcTarget.right past biWidth", {.target = {0, 0, 721, 0}}},
        {"rcSource.right past biWidth", {.source = {0, 0, 721, 0}}},
        {"rcSource.bottom past |biHeight|", {.height = -480, .source = {0, 0, 0, 481}}},
        {"rcTarget.bottom past biHeight", {.target = {0, 0, 0, 481}}},
        {"UYVY", {.subtype = kUyvy}},
        {"RGB24", {.bitCount = 24, .subtype = kRgb24}},
        {"audio", {.majortype = kAudio}},
        {"temporal compression", {.temporalCompression = 1}},
        {"no fixed-size samples", {.fixedSizeSamples = 0}},
        // Numbers that describe no picture.
        {"biBitCount x biWidth beyond 32 bits", {.width = 0x10000000, .height = 1}},
        {"biBitCount x biWidth just beyond INT32_MAX", {.width = 0x08000000, .height = 1}},
        {"biHeight INT_MIN", {.height = INT_MIN}},
        {"biHeight INT_MIN with rectangles", {.height = INT_MIN, .target = {0, 0, 720, 480}}},
        {"negative width", {.width = -720}},
        {"zero width", {.width = 0}},
        {"zero bit count", {.bitCount = 0}},
        {"stride of 0 (7 one-bit pixels)", {.width = 7, .height = 1, .bitCount = 1}},
        {"negative rcTarget.right", {.target = {0, 0, -16, 0}}},
        {"negative rcSource.bottom", {.source = {0, 0, 0, -4}}},
    };
}

// A good type is set first so that there is something to damage. The whole check has to be
// finished before the first field is changed, or a refusal would leave the old type paired with
// some of the new geometry.
TEST(Negotiation, RefusedTypesChangeNothing) {
    for (int stream : {0, 1}) {
        for (const auto& r : RefusedAlone()) {
            SCOPED_TRACE(std::string(r.name) + (stream ? " (output)" : " (input)"));
            auto e = MakeEffect(false);
            VideoType good({.width = 320, .height = 240});
            ASSERT_EQ(SetType(*e, stream, good.get()), S_OK);
            // Taken from the effect and not written out, because the test is about their staying
            // the same, whatever the Scale in force makes of them.
            const DWORD start = e->m_processStart, length = e->m_processLength;
            VideoType bad(r.desc);
            // The same refusal has two codes: an error when the type was to be set, and S_FALSE
            // when it was only tested. S_FALSE counts as success for the FAILED macro, so a caller
            // who tests has to compare with S_OK.
            EXPECT_EQ(SetType(*e, stream, bad.get()), DMO_E_TYPE_NOT_ACCEPTED);
            EXPECT_EQ(SetType(*e, stream, bad.get(), DMO_SET_TYPEF_TEST_ONLY), S_FALSE);
            MediaTypeCopy current;
            ASSERT_EQ(CurrentType(*e, stream, current.get()), S_OK);
            EXPECT_TRUE(SameType(*current.get(), *good.get())) << "the type set before stays";
            // These are the numbers of the 320 by 240 type, 320 * 2 = 640 bytes a line, and not
            // those of the refused one.
            EXPECT_EQ(e->m_stride[stream], 640);
            EXPECT_EQ(e->m_width[stream], 320);
            EXPECT_EQ(e->m_bitCount, 16);
            EXPECT_EQ(e->m_processStart, start);
            EXPECT_EQ(e->m_processLength, length);
        }
    }
}

// What one stream accepts once the other has a type. The output may not be smaller than the input
// in either direction. It may be larger only where a rectangle supplies one of the two sizes; two
// sizes from headers must be equal, signs of the heights aside.
TEST(Negotiation, PairRules) {
    struct Case {
        const char* name;
        VideoTypeDesc first; // set first, on stream `firstStream`
        VideoTypeDesc second;
        int firstStream;
        bool accepted;
    };
    const VideoTypeDesc plain{};
    // The widths show the rule. Input 720 and output 800 are refused when both come from headers,
    // but pass once the output's rcTarget says 800. An input cut to 704 by its rcTarget fits an
    // output of 720, while an input of 720 doesn't fit an output whose rcTarget ends at 704. Both
    // orders of setting appear, since the rule is tied to the stream and not to which type came
    // first.
    const Case cases[] = {
        {"same type, output second", plain, plain, 0, true},
        {"same type, input second", plain, plain, 1, true},
        {"VIDEOINFOHEADER in, VIDEOINFOHEADER2 out", plain, {.videoInfo2 = true}, 0, true},
        {"output narrower", plain, {.width = 704}, 0, false},
        {"output wider, both from the header", plain, {.width = 800}, 0, false},
        {"output wider through rcTarget", plain, {.width = 800, .target = {0, 0, 800, 0}}, 0, true},
        {"output taller through rcTarget",
         plain,
         {.height = 576, .target = {0, 0, 0, 576}},
         0,
         true},
        {"output shorter", plain, {.height = 400}, 0, false},
        {"heights from the header differ in sign only", plain, {.height = -480}, 0, true},
        {"input narrower through rcTarget",
         {.width = 720},
         {.width = 720, .target = {0, 0, 704, 0}},
         1,
         true},
        {"input narrower, both from the header", {.width = 720}, {.width = 704}, 1, false},
        {"input wider than the output's rcTarget",
         {.width = 720, .target = {0, 0, 704, 0}},
         {.width = 720},
         1,
         false},
        {"bit count differs from the one recorded", plain, {.bitCount = 32}, 0, false},
        {"different subtype", plain, {.subtype = kUyvy}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = MakeEffect(false);
        VideoType first(c.first), second(c.second);
        ASSERT_EQ(SetType(*e, c.firstStream, first.get()), S_OK);
        const int secondStream = 1 - c.firstStream;
        // Testing comes before setting, so both calls judge against the same state and must reach
        // the same verdict.
        EXPECT_EQ(SetType(*e, secondStream, second.get(), DMO_SET_TYPEF_TEST_ONLY),
                  c.accepted ? S_OK : S_FALSE);
        EXPECT_EQ(SetType(*e, secondStream, second.get()),
                  c.accepted ? S_OK : DMO_E_TYPE_NOT_ACCEPTED);
        MediaTypeCopy current;
        // After a refusal the second stream still has no type, so neither the test nor the failed
        // set stored anything.
        EXPECT_EQ(CurrentType(*e, secondStream, current.get()),
                  c.accepted ? S_OK : DMO_E_TYPE_NOT_SET);
    }
}

TEST(Negotiation, TestOnlyAndUnknownFlagsRecordNothing) {
    // The last two are flags the effect doesn't know. The type is still checked and S_OK returned,
    // but nothing is kept, just as with the test flag.
    for (DWORD flags : {DWORD{DMO_SET_TYPEF_TEST_ONLY}, DWORD{4}, DWORD{0x80000000}}) {
        auto e = MakeEffect(false);
        // At Scale 50 a recorded type would give a start and length of 720, so the zeros expected
        // below do show that nothing was recorded.
        SetScale(*e, 50);
        VideoType type;
        EXPECT_EQ(e->SetInputType(0, type.get(), flags), S_OK) << flags;
        MediaTypeCopy current;
        EXPECT_EQ(e->GetInputCurrentType(0, current.get()), DMO_E_TYPE_NOT_SET);
        EXPECT_EQ(e->m_stride[0], 0);
        EXPECT_EQ(e->m_processStart, 0u);
        EXPECT_EQ(e->m_processLength, 0u);
    }
}

// The index is tested before anything else, then the clear flag, and only then the pointer. That
// order is what lets a caller clear a type with a null pointer.
TEST(Negotiation, CheckOrderOfSetting) {
    auto e = MakeEffect(false);
    VideoType type;
    for (int stream : {0, 1}) {
        auto set = [&](DWORD index, const DMO_MEDIA_TYPE* mt, DWORD flags) {
            return stream == 0 ? e->SetInputType(index, mt, flags)
                               : e->SetOutputType(index, mt, flags);
        };
        EXPECT_EQ(set(1, nullptr, DMO_SET_TYPEF_CLEAR), DMO_E_INVALIDSTREAMINDEX);
        EXPECT_EQ(set(0, nullptr, 0), E_POINTER);
        EXPECT_EQ(set(0, nullptr, DMO_SET_TYPEF_TEST_ONLY), E_POINTER);
        EXPECT_EQ(set(0, nullptr, DMO_SET_TYPEF_CLEAR), S_OK) << "pmt is not looked at";
        // Leaves the type set on the input, so on the second pass the output is given a type that
        // has to fit it, and the same type does.
        EXPECT_EQ(set(0, type.get(), 0), S_OK);
    }
}

// Clearing drops the stored type but leaves the numbers taken from it. A width or stride other
// than 0 is therefore no sign that a type is set; that has to be asked of the type itself.
TEST(Negotiation, ClearingKeepsTheGeometry) {
    for (int stream : {0, 1}) {
        auto e = MakeEffect(false);
        VideoType type;
        ASSERT_EQ(SetType(*e, stream, type.get()), S_OK);
        ASSERT_EQ(SetType(*e, stream, nullptr, DMO_SET_TYPEF_CLEAR), S_OK);
        MediaTypeCopy current;
        EXPECT_EQ(CurrentType(*e, stream, current.get()), DMO_E_TYPE_NOT_SET);
        DWORD size = 0, lookahead = 0, alignment = 0;
        // The size query goes by the stored type too, so it fails like the current type does, even
        // though the geometry is still there.
        EXPECT_EQ(stream == 0 ? e->GetInputSizeInfo(0, &size, &lookahead, &alignment)
                              : e->GetOutputSizeInfo(0, &size, &alignment),
                  DMO_E_TYPE_NOT_SET);
        EXPECT_EQ(e->m_stride[stream], 1440);
        EXPECT_EQ(e->m_width[stream], 720);
        // Clearing twice, or a stream never set, is fine too.
        EXPECT_EQ(SetType(*e, stream, nullptr, DMO_SET_TYPEF_CLEAR), S_OK);
        EXPECT_EQ(SetType(*e, 1 - stream, nullptr, DMO_SET_TYPEF_CLEAR), S_OK);
    }
}

// A second type may be set over the first without clearing, and the stride follows it: 640 * 2 =
// 1280.
TEST(Negotiation, ReplacingATypeFollowsTheNewOneAndOwnsItsBlock) {
    auto e = MakeEffect(false);
    VideoType first, second({.width = 640, .height = 360});
    ASSERT_EQ(e->SetInputType(0, first.get(), 0), S_OK);
    ASSERT_EQ(e->SetInputType(0, second.get(), 0), S_OK);
    EXPECT_EQ(e->m_width[0], 640);
    EXPECT_EQ(e->m_stride[0], 1280);
    // The stored type is the effect's own: changing the caller's block later
    // changes nothing.
    second.PutLong(second.HeaderOffset() + 4, 9999);
    MediaTypeCopy current;
    ASSERT_EQ(e->GetInputCurrentType(0, current.get()), S_OK);
    LONG width = 0;
    // The bitmap header begins 48 bytes into a VIDEOINFOHEADER block and the width 4 bytes into
    // that header, after its size field. The value is copied out because the block is a plain
    // array of bytes.
    std::memcpy(&width, current->pbFormat + 48 + 4, 4);
    EXPECT_EQ(width, 640);
}

// No type is ever set here, so the last answer is reached only by a call whose index and pointer
// are both good. A caller can thus tell a wrong call from a stream without a type.
TEST(Negotiation, CurrentTypeCheckOrder) {
    auto e = MakeEffect(false);
    MediaTypeCopy current;
    for (int stream : {0, 1}) {
        auto get = [&](DWORD index, DMO_MEDIA_TYPE* mt) {
            return stream == 0 ? e->GetInputCurrentType(index, mt)
                               : e->GetOutputCurrentType(index, mt);
        };
        EXPECT_EQ(get(1, nullptr), DMO_E_INVALIDSTREAMINDEX);
        EXPECT_EQ(get(0, nullptr), E_POINTER);
        EXPECT_EQ(get(0, current.get()), DMO_E_TYPE_NOT_SET);
    }
}

TEST(Negotiation, SizeInfo) {
    auto e = MakeEffect(false);
    DWORD size = 7, lookahead = 7, alignment = 7;
    // The bad index wins although all the pointers are null as well. After it each pointer is left
    // out in turn, and a missing type is reported only when all of them are there.
    EXPECT_EQ(e->GetInputSizeInfo(1, nullptr, nullptr, nullptr), DMO_E_INVALIDSTREAMINDEX);
    EXPECT_EQ(e->GetInputSizeInfo(0, nullptr, &lookahead, &alignment), E_POINTER);
    EXPECT_EQ(e->GetInputSizeInfo(0, &size, nullptr, &alignment), E_POINTER);
    EXPECT_EQ(e->GetInputSizeInfo(0, &size, &lookahead, nullptr), E_POINTER);
    EXPECT_EQ(e->GetInputSizeInfo(0, &size, &lookahead, &alignment), DMO_E_TYPE_NOT_SET);
    EXPECT_EQ(e->GetOutputSizeInfo(1, nullptr, nullptr), DMO_E_INVALIDSTREAMINDEX);
    EXPECT_EQ(e->GetOutputSizeInfo(0, nullptr, &alignment), E_POINTER);
    EXPECT_EQ(e->GetOutputSizeInfo(0, &size, nullptr), E_POINTER);
    EXPECT_EQ(e->GetOutputSizeInfo(0, &size, &alignment), DMO_E_TYPE_NOT_SET);
    // None of the failed calls above wrote to size.
    EXPECT_EQ(size, 7u);

    // The sample sizes are the host's own, whatever the picture.
    VideoType in({.sampleSize = 12345}), out({.sampleSize = 0});
    ASSERT_EQ(e->SetInputType(0, in.get(), 0), S_OK);
    ASSERT_EQ(e->SetOutputType(0, out.get(), 0), S_OK);
    ASSERT_EQ(e->GetInputSizeInfo(0, &size, &lookahead, &alignment), S_OK);
    // The size comes from the type's own sample size and isn't worked out from the picture, which
    // would be 720 * 480 * 2 = 691200. The output's 0 is passed on in the same way.
    EXPECT_EQ(size, 12345u);
    EXPECT_EQ(lookahead, 0u);
    // An alignment of 1 asks nothing special of the host's buffers.
    EXPECT_EQ(alignment, 1u);
    // Set back to 7 because the input call has just left 1 in alignment, which would let the check
    // below pass even if nothing were written.
    size = alignment = 7;
    ASSERT_EQ(e->GetOutputSizeInfo(0, &size, &alignment), S_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(alignment, 1u);
}

// Follows the reference count of an object hung on the types, to show that each stored or returned
// copy holds one reference and gives it back. The object is declared outside the inner block, so
// it outlives the effect and can be asked at the end.
TEST(Negotiation, StoredTypesHoldTheirUnknown) {
    testing::TestBuffer unknown(0, testing::TestBuffer::Memory::Heap); // any counted object
    {
        auto e = MakeEffect(false);
        VideoType in, out;
        // A plain assignment takes no reference, so only the effect's copies add to the count.
        in.get()->pUnk = &unknown;
        out.get()->pUnk = &unknown;
        ASSERT_EQ(e->SetInputType(0, in.get(), 0), S_OK);
        ASSERT_EQ(e->SetOutputType(0, out.get(), 0), S_OK);
        // One reference from creation and one for each stored type.
        EXPECT_EQ(unknown.RefCount(), 3);
        {
            MediaTypeCopy offer;
            ASSERT_EQ(e->GetInputType(0, 0, offer.get()), S_OK);
            // The offer copies the type and so takes a reference of its own, which goes when the
            // offer leaves this block. Clearing the input then brings the count from 3 to 2.
            EXPECT_EQ(unknown.RefCount(), 4);
        }
        ASSERT_EQ(e->SetInputType(0, nullptr, DMO_SET_TYPEF_CLEAR), S_OK);
        EXPECT_EQ(unknown.RefCount(), 2);
        ASSERT_EQ(e->SetOutputType(0, out.get(), 0), S_OK) << "replacing releases the old one";
        // The new copy takes a reference and the old one gives its own up, so the count ends where
        // it was.
        EXPECT_EQ(unknown.RefCount(), 2);
    }
    EXPECT_EQ(unknown.RefCount(), 1) << "teardown frees the stored types";
}

TEST(Negotiation, LocateVideoFormatFindsTheFields) {
    for (bool info2 : {false, true}) {
        VideoType type({.width = 64, .height = 8, .videoInfo2 = info2});
        VideoEffectBase::VideoFormatView view{};
        ASSERT_EQ(VideoEffectBase::LocateVideoFormat(type.get(), &view), S_OK);
        const BYTE* block = type.get()->pbFormat;
        // The second header form has six more 4-byte fields ahead of the bitmap header, 48 + 24 =
        // 72. Both rectangles come before them, so their offsets of 0 and 16 hold for either form.
        EXPECT_EQ(view.bitmapHeader, block + (info2 ? 72 : 48));
        // The view points into the caller's block and copies nothing, so it is good only as long
        // as that block is.
        EXPECT_EQ(view.rcSource, block);
        EXPECT_EQ(view.rcTarget, block + 16);
        // A missing type is answered like an unsuitable one and not with E_POINTER, so code that
        // checks a type needs no separate test for null.
        EXPECT_EQ(VideoEffectBase::LocateVideoFormat(nullptr, &view), DMO_E_TYPE_NOT_ACCEPTED);
    }
}

#if defined(_WIN32)
// The offsets the effect reads are the toolchain's own layouts.
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == kVideoInfoHeaderOffset);
// Checked while compiling, and only on Windows, where the real headers are at hand. Builds
// elsewhere use the same constants without this comparison.
static_assert(offsetof(VIDEOINFOHEADER2, bmiHeader) == kVideoInfo2HeaderOffset);
static_assert(offsetof(VIDEOINFOHEADER, rcTarget) == kTargetRectOffset);
static_assert(offsetof(BITMAPINFOHEADER, biBitCount) == kBiBitCountOffset);
// The test types build their blocks with these sizes, and the lengths in RefusedAlone lie one byte
// below them, so a wrong size here would shift what those cases test.
static_assert(sizeof(VIDEOINFOHEADER) == testing::kVideoInfoSize);
static_assert(sizeof(VIDEOINFOHEADER2) == testing::kVideoInfo2Size);
#endif

} // namespace
} // namespace lumisect
