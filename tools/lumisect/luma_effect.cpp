#include "lumisect/luma_effect.h"

#include "host/errors.h"

#include <bit>

namespace lumisect::host {

SessionLumaEffect::SessionLumaEffect(EffectSession& session, std::string previewPath,
                                     bool showProgress)
    : m_session(session), m_previewPath(std::move(previewPath)), m_showProgress(showProgress) {}

void SessionLumaEffect::Prepare(std::int32_t width, std::int32_t height,
                                REFERENCE_TIME frameDuration) {
    m_width = width;
    m_height = height;
    // YUY2 holds pixels in pairs; the Scale split is then the padded width's.
    m_padded = width + (width & 1);
    m_session.SetPicture(m_padded, height, 0, frameDuration);
    if (!m_previewPath.empty())
        m_preview =
            std::make_unique<Preview>(m_previewPath, PreviewWidth(width), height, m_orientation);
}

// Each pixel of the YUY2 frame as one word: its luma byte first, then a
// neutral chroma byte, which the effect leaves as it is.
static_assert(std::endian::native == std::endian::little);
void SessionLumaEffect::Process(const LumaLines& lines, REFERENCE_TIME start) {
    const std::size_t line = static_cast<std::size_t>(m_padded);
    m_yuy2.resize(line * static_cast<std::size_t>(m_height));
    const int step = lines.step;
    for (std::int32_t y = 0; y < m_height; ++y) {
        const std::uint8_t* src = lines.src + y * lines.srcStride;
        std::uint16_t* out = m_yuy2.data() + y * line;
        if (step == 1) {
            for (std::int32_t x = 0; x < m_width; ++x)
                out[x] = static_cast<std::uint16_t>(0x8000 | src[x]);
        } else {
            for (std::int32_t x = 0; x < m_width; ++x)
                out[x] = static_cast<std::uint16_t>(0x8000 | src[x * step]);
        }
        if (m_padded != m_width)
            out[m_width] = out[m_width - 1];
    }
    CheckHr(m_session.ProcessInPlace(reinterpret_cast<BYTE*>(m_yuy2.data()),
                                     static_cast<DWORD>(m_yuy2.size() * 2), start),
            "posterizing a frame in place");
    for (std::int32_t y = 0; y < m_height; ++y) {
        const std::uint16_t* in = m_yuy2.data() + y * line;
        std::uint8_t* dst = lines.dst + y * lines.dstStride;
        if (step == 1) {
            for (std::int32_t x = 0; x < m_width; ++x)
                dst[x] = static_cast<std::uint8_t>(in[x]);
        } else {
            for (std::int32_t x = 0; x < m_width; ++x)
                dst[x * step] = static_cast<std::uint8_t>(in[x]);
        }
    }
}

void SessionLumaEffect::Picture(const std::uint8_t* before, const std::uint8_t* after) {
    if (m_preview)
        m_preview->Capture(before, after);
}

void SessionLumaEffect::Progress(std::int64_t frames, std::int64_t total) {
    if (!m_progress)
        m_progress = std::make_unique<lumisect::host::Progress>(stderr, m_showProgress, total);
    m_progress->Update(frames);
}

void SessionLumaEffect::Done(std::int64_t frames) {
    if (m_progress)
        m_progress->Done(frames);
}

void SessionLumaEffect::BeforeCommit() {
    if (m_preview && m_preview->Captured())
        m_picture = m_preview->WritePending();
}

} // namespace lumisect::host
