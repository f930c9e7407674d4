// YUY2 media type records with VIDEOINFOHEADER or VIDEOINFOHEADER2 format
// blocks, built from a few numbers:
//
//   VideoType in({.width = 720, .height = 480});                 // accepted as is
//   VideoType out({.width = 800, .target = {0, 0, 800, 0}, .videoInfo2 = true});
//   VideoType shortBlock({.cbFormat = 87});                     // an 87-byte block
//   effect.SetInputType(0, in.get(), 0);
//
// The format block is exactly cbFormat bytes long (fields that do not fit are
// not written) and lies between no-access pages, so that a reader that looks
// outside it faults in every build. Fields are written at their published
// offsets. Tests, fuzz targets, the stress test, the end-to-end hosts and the
// DLL timing all build their types here.
//
// MediaTypeCopy is a record the code under test fills (GetInputCurrentType,
// GetInputType, MoCopyMediaType); it is freed with MoFreeMediaType.
#pragma once

#include "effect/guids.h"
#include "platform/dmo.h"
#include "platform/video_info.h"
#include "support/guarded_memory.h"

#include <cstdlib>
#include <cstring>
#include <optional>

namespace lumisect::testing {

struct Rect {
    LONG left = 0, top = 0, right = 0, bottom = 0;
};

struct VideoTypeDesc {
    LONG width = 720;  // biWidth
    LONG height = 480; // biHeight; negative for a top-down picture
    WORD bitCount = 16;
    Rect source{};                    // rcSource
    Rect target{};                    // rcTarget
    REFERENCE_TIME frameDuration = 0; // AvgTimePerFrame
    bool videoInfo2 = false;
    std::optional<ULONG> cbFormat{};   // default: 88, or 112 with videoInfo2
    bool formatBlock = true;           // false: pbFormat null, cbFormat as given
    std::optional<GUID> formattype{};  // default: FORMAT_VideoInfo(2)
    std::optional<ULONG> sampleSize{}; // default: |width x height| x bitCount / 8
    GUID majortype = ids::MEDIATYPE_Video;
    GUID subtype = ids::MEDIASUBTYPE_YUY2;
    BOOL fixedSizeSamples = TRUE;
    BOOL temporalCompression = FALSE;
    // Where the bitmap header is written; default: the layout's own offset.
    std::optional<std::size_t> headerOffset{};
};

using ::lumisect::kVideoInfo2Size;
using ::lumisect::kVideoInfoSize;

class VideoType {
public:
    explicit VideoType(const VideoTypeDesc& desc = {}) : m_desc(desc) {
        std::memset(&m_type, 0, sizeof(m_type));
        m_type.majortype = desc.majortype;
        m_type.subtype = desc.subtype;
        m_type.bFixedSizeSamples = desc.fixedSizeSamples;
        m_type.bTemporalCompression = desc.temporalCompression;
        if (desc.sampleSize) {
            m_type.lSampleSize = *desc.sampleSize;
        } else {
            // Unsigned, so that any numbers a fuzz target gives wrap instead of overflowing.
            const unsigned long long pixels =
                static_cast<unsigned long long>(std::llabs(static_cast<long long>(desc.width))) *
                static_cast<unsigned long long>(std::llabs(static_cast<long long>(desc.height)));
            m_type.lSampleSize = static_cast<ULONG>(pixels * desc.bitCount / 8);
        }
        m_type.formattype = desc.formattype.value_or(desc.videoInfo2 ? ids::FORMAT_VideoInfo2
                                                                     : ids::FORMAT_VideoInfo);
        m_type.cbFormat =
            desc.cbFormat.value_or(desc.videoInfo2 ? kVideoInfo2Size : kVideoInfoSize);
        if (desc.formatBlock) {
            Allocate(m_type.cbFormat);
            WriteBlock();
        }
        Point();
    }
    VideoType(const VideoType& other) : m_desc(other.m_desc), m_type(other.m_type) {
        CopyBlock(other);
    }
    VideoType& operator=(const VideoType& other) {
        if (this != &other) {
            m_desc = other.m_desc;
            m_type = other.m_type;
            CopyBlock(other);
        }
        return *this;
    }

    const DMO_MEDIA_TYPE* get() const { return &m_type; }
    DMO_MEDIA_TYPE* get() { return &m_type; }
    const VideoTypeDesc& desc() const { return m_desc; }
    // Bytes of one line and of one frame as the effect measures them.
    DWORD Stride() const { return static_cast<DWORD>(m_desc.width) * m_desc.bitCount / 8; }
    DWORD FrameBytes() const {
        return Stride() * static_cast<DWORD>(m_desc.height < 0 ? -m_desc.height : m_desc.height);
    }

    // Overwrites a field of the format block by its byte offset (when it fits).
    void PutLong(std::size_t offset, LONG value) { Put(offset, &value, sizeof(value)); }
    void PutWord(std::size_t offset, WORD value) { Put(offset, &value, sizeof(value)); }

    // Offset of the BITMAPINFOHEADER within the block.
    std::size_t HeaderOffset() const {
        return m_desc.headerOffset.value_or(m_desc.videoInfo2 ? kVideoInfo2HeaderOffset
                                                              : kVideoInfoHeaderOffset);
    }

private:
    // The block's memory, all zero. A type without one has a null pbFormat;
    // a block of 0 bytes has an address that faults on any access.
    void Allocate(std::size_t size) {
        m_block.Allocate(size);
        if (!m_block.data())
            std::abort();
        m_hasBlock = true;
        if (size)
            std::memset(m_block.data(), 0, size);
    }

    void CopyBlock(const VideoType& other) {
        m_block.Free();
        m_hasBlock = false;
        if (other.m_hasBlock) {
            Allocate(other.m_block.size());
            if (other.m_block.size())
                std::memcpy(m_block.data(), other.m_block.data(), other.m_block.size());
        }
        Point();
    }

    void Point() { m_type.pbFormat = m_hasBlock ? m_block.data() : nullptr; }

    void Put(std::size_t offset, const void* value, std::size_t size) {
        if (offset + size <= m_block.size())
            std::memcpy(m_block.data() + offset, value, size);
    }

    void PutRect(std::size_t offset, const Rect& r) {
        PutLong(offset, r.left);
        PutLong(offset + 4, r.top);
        PutLong(offset + kRectRightOffset, r.right);
        PutLong(offset + kRectBottomOffset, r.bottom);
    }

    void WriteBlock() {
        PutRect(kSourceRectOffset, m_desc.source);
        PutRect(kTargetRectOffset, m_desc.target);
        Put(kAvgTimePerFrameOffset, &m_desc.frameDuration, sizeof(m_desc.frameDuration));
        const std::size_t h = HeaderOffset();
        PutLong(h, static_cast<LONG>(kBitmapHeaderSize)); // biSize
        PutLong(h + kBiWidthOffset, m_desc.width);
        PutLong(h + kBiHeightOffset, m_desc.height);
        PutWord(h + kBiPlanesOffset, 1);
        PutWord(h + kBiBitCountOffset, m_desc.bitCount);
        PutLong(h + kBiCompressionOffset, static_cast<LONG>(kFourccYuy2));
        PutLong(h + kBiSizeImageOffset, static_cast<LONG>(m_type.lSampleSize));
    }

    VideoTypeDesc m_desc;
    DMO_MEDIA_TYPE m_type;
    GuardedBytes m_block;
    bool m_hasBlock = false;
};

// A record filled by the code under test, freed with MoFreeMediaType.
class MediaTypeCopy {
public:
    MediaTypeCopy() { std::memset(&m_type, 0, sizeof(m_type)); }
    ~MediaTypeCopy() { MoFreeMediaType(&m_type); }
    MediaTypeCopy(const MediaTypeCopy&) = delete;
    MediaTypeCopy& operator=(const MediaTypeCopy&) = delete;

    DMO_MEDIA_TYPE* get() { return &m_type; }
    const DMO_MEDIA_TYPE* operator->() const { return &m_type; }

private:
    DMO_MEDIA_TYPE m_type;
};

// The same record and the same format block bytes.
inline bool SameType(const DMO_MEDIA_TYPE& a, const DMO_MEDIA_TYPE& b) {
    if (!GuidEquals(a.majortype, b.majortype) || !GuidEquals(a.subtype, b.subtype) ||
        !GuidEquals(a.formattype, b.formattype) || a.bFixedSizeSamples != b.bFixedSizeSamples ||
        a.bTemporalCompression != b.bTemporalCompression || a.lSampleSize != b.lSampleSize ||
        a.pUnk != b.pUnk || a.cbFormat != b.cbFormat)
        return false;
    if (a.cbFormat == 0)
        return true;
    return a.pbFormat && b.pbFormat && std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0;
}

} // namespace lumisect::testing
