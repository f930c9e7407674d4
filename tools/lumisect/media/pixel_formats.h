// What the remuxer asks of a pixel format: whether the effect carries it
// exactly, and what stands in for one it cannot.
#pragma once

#include <string>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace lumisect::host {

const AVPixFmtDescriptor* Descriptor(int format);

// 8-bit Y'CbCr (or gray) whose luma the effect can take sample by sample:
// the chroma and alpha then stay the decoded input's own.
bool CarriedExactly(int format);

// The 8-bit format the effect carries for one it cannot: the same chroma
// layout where there is one, alpha kept.
AVPixelFormat NearestCarried(int format);

// The full-range "J" formats hold the same bytes as their plain twins with
// a full-range tag: relabelled, not converted (a conversion would rescale).
// AV_PIX_FMT_NONE for the others.
int PlainTwin(int format);

bool IsRgbLike(int format);

// "WxH".
std::string Size(int w, int h);

} // namespace lumisect::host
