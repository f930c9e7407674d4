/*
 * Generates a synthetic YUY2 clip at 25 frames per second, for use where a video source is
 * expected. Reading draws the picture for the current index, stamps its time and advances the
 * index until the frame count is reached. The drawing depends on nothing but size and index, so
 * the same frame comes out the same in every run.
 */
#include "lumisect/video_io.h"

#include <cmath>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace lumisect::host {

namespace {

class DemoSource final : public VideoSource {
public:
    DemoSource(std::int32_t width, std::int32_t height, std::int64_t frames) : m_frames(frames) {
        m_format.width = width;
        m_format.height = height;
        m_format.frameRate = AVRational{25, 1};
        m_format.timeBase = AVRational{1, 25};
        m_format.expectedFrames = frames;
    }
    const VideoFormat& Format() const override { return m_format; }
    bool Read(std::uint8_t* yuy2, FrameTime& time) override {
        // At the end the buffer and the time are left untouched.
        if (m_index >= m_frames)
            return false;
        DrawDemoFrame(yuy2, m_format.width, m_format.height, m_index);
        time.valid = true;
        // Start times are computed from the index in 100 ns units: frame 3 starts at 1200000.
        time.start = av_rescale_q(m_index, m_format.timeBase, AVRational{1, 10000000});
        time.duration = FrameDuration(m_format);
        ++m_index;
        return true;
    }

private:
    VideoFormat m_format;
    std::int64_t m_frames;
    std::int64_t m_index = 0;
};

} // namespace

// Smooth luma ramps, which posterizing turns into visible bands, under
// coloured vertical bars, with a bright disc crossing the picture.
void DrawDemoFrame(std::uint8_t* yuy2, std::int32_t width, std::int32_t height,
                   std::int64_t index) {
    static constexpr std::uint8_t kBarU[] = {128, 44, 156, 72, 184, 212, 100, 128};
    static constexpr std::uint8_t kBarV[] = {128, 142, 44, 58, 198, 212, 114, 128};
    const double t = static_cast<double>(index);
    // The centre swings between 0.15 and 0.85 of the width. Vertically it stays within 0.2 and 0.8
    // of the height, so with a radius of 0.18 the disc is not cut at top or bottom.
    const double cx = width * (0.15 + 0.7 * (0.5 + 0.5 * std::sin(t * 0.08)));
    const double cy = height * (0.5 + 0.3 * std::cos(t * 0.05));
    const double r = height * 0.18;
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* line = yuy2 + static_cast<std::size_t>(y) * 2u * width;
        for (std::int32_t x = 0; x < width; x += 2) {
            // Stays within 0 to 7 because x is below the width: at width 640, x = 80 gives bar 1
            // and x = 638 gives bar 7.
            const int bar = static_cast<int>(static_cast<std::int64_t>(x) * 8 / width);
            std::uint8_t luma[2];
            for (int k = 0; k < 2; ++k) {
                const double px = x + k;
                // A diagonal ramp over 16 to 235, plus a ripple that drifts left by 3 samples a
                // frame.
                double v = 16.0 + 219.0 * (0.5 * px / width + 0.5 * y / height);
                v += 24.0 * std::sin((px + 3.0 * t) * 0.03);
                const double dx = px - cx, dy = y - cy;
                if (dx * dx + dy * dy < r * r)
                    v = 235.0 - 60.0 * std::sqrt(dx * dx + dy * dy) / r;
                // The ripple can push the ramp up to 24 past either end, and converting an
                // out-of-range double to a byte is undefined, so the value is limited first.
                luma[k] = static_cast<std::uint8_t>(v < 16 ? 16 : v > 235 ? 235 : v);
            }
            line[2 * x + 0] = luma[0];
            line[2 * x + 1] = kBarU[bar];
            line[2 * x + 2] = luma[1];
            line[2 * x + 3] = kBarV[bar];
        }
    }
}

std::unique_ptr<VideoSource> MakeDemoSource(std::int32_t width, std::int32_t height,
                                            std::int64_t frames) {
    return std::make_unique<DemoSource>(width, height, frames);
}

} // namespace lumisect::host
