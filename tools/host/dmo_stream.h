// Drives one IMediaObject as a DirectShow-style host does: negotiates a YUY2
// type pair, then passes each frame in with its time stamp and collects the
// output, asking again while the effect reports it incomplete.
#pragma once

#include "host/host_buffer.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace lumisect::host {

struct FrameTime {
    bool valid = false;
    REFERENCE_TIME start = 0;    // 100 ns units
    REFERENCE_TIME duration = 0; // 0 when unknown
};

// The 88-byte VIDEOINFOHEADER block of a top-down YUY2 picture whose lines
// lie `stride` bytes apart (0: 2 x width). A wider stride becomes the bitmap
// width, and the picture's own width goes into both rectangles.
std::vector<BYTE> MakeYuy2VideoInfo(std::int32_t width, std::int32_t height,
                                    REFERENCE_TIME frameDuration, std::int32_t stride = 0);

// A media type over `format` (which must outlive it), of `sampleBytes` a frame.
DMO_MEDIA_TYPE MakeYuy2Type(std::vector<BYTE>& format, DWORD sampleBytes);

class DmoStream {
public:
    using FreeFn = std::function<void(void*)>;

    // `freeTaskMemory` frees what the effect allocates in the types it returns.
    DmoStream(IMediaObject* dmo, FreeFn freeTaskMemory);

    // Sets the input and output types for width x height, lines `stride`
    // bytes apart (0: 2 x width, even and at least that); throws ToolError.
    void Configure(std::int32_t width, std::int32_t height, REFERENCE_TIME frameDuration,
                   std::int32_t stride = 0);

    // stride x height.
    DWORD FrameBytes() const { return m_frameBytes; }
    // What an output buffer must hold: the frame, or more if the effect asks.
    DWORD OutputCapacity() const { return m_outputCapacity; }

    // Runs the frame in `in` (its length set) through the effect into `out`,
    // whose length becomes the bytes produced. Returns the output's time as
    // the effect reported it (valid false if it gave none).
    FrameTime Transform(HostBuffer& in, const FrameTime& time, HostBuffer& out);

    // Drops anything the effect still holds.
    void Finish();

private:
    void FreeType(DMO_MEDIA_TYPE& type) const;

    IMediaObject* m_dmo;
    FreeFn m_free;
    std::vector<BYTE> m_format;
    DWORD m_frameBytes = 0;
    DWORD m_outputCapacity = 0;
};

} // namespace lumisect::host
