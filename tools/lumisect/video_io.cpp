/*
 * Inverts a format's frame rate into a tick count, giving 0 for a non-positive rate.
 */
#include "lumisect/video_io.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace lumisect::host {

REFERENCE_TIME FrameDuration(const VideoFormat& f) {
    if (f.frameRate.num <= 0 || f.frameRate.den <= 0)
        return 0;
    // Rounds to nearest: 25/1 gives 400000, 30000/1001 gives 333667.
    return av_rescale_q(1, av_inv_q(f.frameRate), AVRational{1, 10000000});
}

} // namespace lumisect::host
