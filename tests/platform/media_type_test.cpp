// The media type helpers and the task allocator: ours natively, the DMO
// runtime's and COM's under win32. Both must behave as published.
#include "platform/dmo.h"
#include "support/media_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace lumisect {
namespace {

using testing::TestBuffer;

TEST(MediaType, InitAllocatesTheFormatBlock) {
    DMO_MEDIA_TYPE mt;
    // The junk fill means the size and the null pointer checked below must come from the calls,
    // not from memory that happened to be zero.
    std::memset(&mt, 0xAB, sizeof(mt));
    // Freeing a record releases a non-null pUnk, so the junk must not stand there as a pointer.
    mt.pUnk = nullptr;
    ASSERT_EQ(MoInitMediaType(&mt, 88), S_OK);
    EXPECT_EQ(mt.cbFormat, 88u);
    ASSERT_NE(mt.pbFormat, nullptr);
    std::memset(mt.pbFormat, 0x11, 88); // writable, all of it
    EXPECT_EQ(MoFreeMediaType(&mt), S_OK);
    EXPECT_EQ(mt.pbFormat, nullptr) << "no dangling block";
}

TEST(MediaType, CopyIsDeepAndCountsTheUnknown) {
    TestBuffer unknown(0, TestBuffer::Memory::Heap);
    DMO_MEDIA_TYPE src;
    ASSERT_EQ(MoInitMediaType(&src, 112), S_OK);
    src.majortype = ids::MEDIATYPE_Video;
    src.subtype = ids::MEDIASUBTYPE_YUY2;
    src.bFixedSizeSamples = TRUE;
    // Neither TRUE nor FALSE, so a copy that normalised the flag to 1 would fail the check for 3
    // below.
    src.bTemporalCompression = 3;
    src.lSampleSize = 691200;
    src.formattype = ids::FORMAT_VideoInfo2;
    unknown.AddRef(); // the source record's own reference
    src.pUnk = &unknown;
    // The product wraps at 256 (37 * 7 = 259 is stored as 3), yet no two of the 112 bytes are
    // equal, so a shifted or short copy shows.
    for (ULONG i = 0; i < 112; ++i)
        src.pbFormat[i] = static_cast<BYTE>(i * 7);

    DMO_MEDIA_TYPE dst;
    std::memset(&dst, 0, sizeof(dst));
    ASSERT_EQ(MoCopyMediaType(&dst, &src), S_OK);
    EXPECT_TRUE(GuidEquals(dst.majortype, src.majortype));
    EXPECT_TRUE(GuidEquals(dst.subtype, src.subtype));
    EXPECT_TRUE(GuidEquals(dst.formattype, src.formattype));
    EXPECT_EQ(dst.bFixedSizeSamples, TRUE);
    EXPECT_EQ(dst.bTemporalCompression, 3);
    EXPECT_EQ(dst.lSampleSize, 691200u);
    EXPECT_EQ(dst.cbFormat, 112u);
    ASSERT_NE(dst.pbFormat, nullptr);
    EXPECT_NE(dst.pbFormat, src.pbFormat);
    EXPECT_EQ(0, std::memcmp(dst.pbFormat, src.pbFormat, 112));
    EXPECT_EQ(dst.pUnk, static_cast<IUnknown*>(&unknown));
    // One reference from construction, one added for the source, one taken by the copy.
    EXPECT_EQ(unknown.RefCount(), 3);

    // The copy is independent of the source.
    dst.pbFormat[0] = 0xFF;
    EXPECT_EQ(src.pbFormat[0], 0);
    EXPECT_EQ(MoFreeMediaType(&dst), S_OK);
    EXPECT_EQ(unknown.RefCount(), 2);
    EXPECT_EQ(dst.pUnk, nullptr);
    // Byte 1 was written as 1 * 7; freeing the copy must leave the source's block alone.
    EXPECT_EQ(src.pbFormat[1], 7);
    EXPECT_EQ(MoFreeMediaType(&src), S_OK);
    EXPECT_EQ(unknown.RefCount(), 1);
}

TEST(MediaType, CopyWithoutFormatBlock) {
    DMO_MEDIA_TYPE src;
    std::memset(&src, 0, sizeof(src));
    src.majortype = ids::MEDIATYPE_Video;
    DMO_MEDIA_TYPE dst;
    // The target counts as raw memory: the copy must not free or release what these bytes seem to
    // point to, and has to write the nulls itself.
    std::memset(&dst, 0xCD, sizeof(dst));
    ASSERT_EQ(MoCopyMediaType(&dst, &src), S_OK);
    EXPECT_TRUE(GuidEquals(dst.majortype, ids::MEDIATYPE_Video));
    EXPECT_EQ(dst.cbFormat, 0u);
    EXPECT_EQ(dst.pbFormat, nullptr);
    EXPECT_EQ(dst.pUnk, nullptr);
    EXPECT_EQ(MoFreeMediaType(&dst), S_OK);
}

TEST(TaskMemory, ZeroBytesStillGiveABlock) {
    void* a = CoTaskMemAlloc(0);
    void* b = CoTaskMemAlloc(0);
    EXPECT_NE(a, nullptr);
    // Both blocks are still held here, so one shared address for all empty requests would fail.
    EXPECT_NE(a, b);
    CoTaskMemFree(a);
    CoTaskMemFree(b);
    CoTaskMemFree(nullptr); // allowed
    auto* p = static_cast<BYTE*>(CoTaskMemAlloc(64));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 64);
    CoTaskMemFree(p);
}

#if !defined(_WIN32)
TEST(MediaType, NullRecordsAreRefused) {
    DMO_MEDIA_TYPE mt;
    std::memset(&mt, 0, sizeof(mt));
    EXPECT_EQ(MoInitMediaType(nullptr, 8), E_POINTER);
    EXPECT_EQ(MoFreeMediaType(nullptr), E_POINTER);
    // The other record is valid, so only the null one can cause the refusal.
    EXPECT_EQ(MoCopyMediaType(nullptr, &mt), E_POINTER);
    EXPECT_EQ(MoCopyMediaType(&mt, nullptr), E_POINTER);
}
#endif

} // namespace
} // namespace lumisect
