#include "host/luma_path.h"

#include <algorithm>

namespace lumisect::host {

namespace {

// Bands of about this many bytes of YUY2 stay in the cache between packing,
// the effect and unpacking.
constexpr std::size_t kBandBytes = 64 * 1024;

void PackLine(const std::uint8_t* src, int step, std::int32_t width, std::uint8_t* out) {
    for (std::int32_t x = 0; x < width; ++x) {
        out[2 * x] = src[x * step];
        out[2 * x + 1] = 0x80;
    }
    if (width & 1) {
        out[2 * width] = out[2 * width - 2];
        out[2 * width + 1] = 0x80;
    }
}

void UnpackLine(const std::uint8_t* in, int step, std::int32_t width, std::uint8_t* dst) {
    for (std::int32_t x = 0; x < width; ++x)
        dst[x * step] = in[2 * x];
}

} // namespace

void LumaPath::SetPicture(std::int32_t width, std::int32_t height, REFERENCE_TIME frameDuration) {
    const std::size_t words = static_cast<std::size_t>(width + (width & 1)) / 2;
    const std::size_t lineBytes = words * 4;
    const std::int32_t band = static_cast<std::int32_t>(
        std::clamp<std::size_t>(kBandBytes / std::max<std::size_t>(lineBytes, 1), 1,
                                static_cast<std::size_t>(std::max(height, 1))));
    m_width = m_height = 0;
    m_session.SetPicture(width, band, static_cast<std::int32_t>(lineBytes), frameDuration);
    m_width = width;
    m_height = height;
    m_band = band;
    m_lineBytes = lineBytes;
    m_yuy2.assign(lineBytes * static_cast<std::size_t>(band), 0x80);
}

HRESULT LumaPath::Process(const LumaLines& lines, REFERENCE_TIME start) noexcept {
    if (!lines.src || !lines.dst || lines.step < 1 || lines.step > 4)
        return E_INVALIDARG;
    if (m_width <= 0)
        return DMO_E_TYPE_NOT_SET;
    for (std::int32_t top = 0; top < m_height; top += m_band) {
        const std::int32_t count = std::min(m_band, m_height - top);
        for (std::int32_t y = 0; y < count; ++y)
            PackLine(lines.src + (top + y) * lines.srcStride, lines.step, m_width,
                     m_yuy2.data() + y * m_lineBytes);
        // The last band is processed whole; its lines past the picture hold
        // earlier bytes and are not written back.
        const HRESULT hr =
            m_session.ProcessInPlace(m_yuy2.data(), static_cast<DWORD>(m_yuy2.size()), start);
        if (FAILED(hr))
            return hr;
        for (std::int32_t y = 0; y < count; ++y)
            UnpackLine(m_yuy2.data() + y * m_lineBytes, lines.step, m_width,
                       lines.dst + (top + y) * lines.dstStride);
    }
    return S_OK;
}

} // namespace lumisect::host
