// The effect as a Media Foundation transform (Windows builds only): an
// IMFTransform over the same object, made on first demand and kept until the
// effect is destroyed. It keeps no picture state of its own: the stream types
// are the effect's two DMO records (the Media Foundation type rides along in
// the record's pUnk), the held sample is the effect's held input, and the
// kernels, Scale, Intensity and enable switch are the effect's. Its IUnknown
// is the effect's, so identity holds in every object form.
#pragma once

#if defined(_WIN32)

#include "effect/lumisect.h"
#include "platform/win32/media_foundation.h"

namespace lumisect {

// The class that serves the effect to Media Foundation hosts. It is
// registered for both threading models, as those hosts create and call
// transforms from multithreaded apartments; its objects are the DMO class's.
inline constexpr CLSID CLSID_LumisectTransform = {
    0x5FCF2422, 0xFCD1, 0x4752, {0x9E, 0x5B, 0xEF, 0xC8, 0xEF, 0x0B, 0x78, 0x75}};

// The effect's transform (no reference added), or null when Media Foundation
// is missing or memory ran out.
IMFTransform* TransformViewOf(Lumisect* effect);

// Part of the effect's teardown, after its held input has gone.
void DropTransformView(Lumisect* effect);

} // namespace lumisect

#endif
