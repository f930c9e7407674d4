// Converts frames between two fixed layouts with FFmpeg's scaler, keeping
// their properties.
#pragma once

#include "lumisect/media/av_support.h"

namespace lumisect::host {

class Converter {
public:
    // Y'CbCr from `sample`'s own matrix and range.
    Converter(int srcW, int srcH, int srcFormat, int dstW, int dstH, int dstFormat,
              const AVFrame& sample);

    FramePtr Convert(const AVFrame& src);

private:
    SwsPtr m_sws;
    int m_w, m_h, m_format;
    bool m_fromRgb;
};

// `src` (8-bit planar) in a larger picture, its last column and line repeated.
FramePtr PadWithEdge(const AVFrame& src, int width, int height);

} // namespace lumisect::host
