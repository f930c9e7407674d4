#include "lumisect/luma_effect.h"

#include "host/errors.h"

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
    // The chroma bytes are neutral and stay so: the effect never changes them.
    m_yuy2.assign(static_cast<std::size_t>(m_padded) * 2u * static_cast<std::size_t>(height), 0x80);
    if (!m_previewPath.empty())
        m_preview = std::make_unique<Preview>(m_previewPath, PreviewWidth(width), height);
}

void SessionLumaEffect::Process(const LumaLines& lines, REFERENCE_TIME start) {
    const std::size_t line = 2u * static_cast<std::size_t>(m_padded);
    const int step = lines.step;
    for (std::int32_t y = 0; y < m_height; ++y) {
        const std::uint8_t* src = lines.src + y * lines.srcStride;
        std::uint8_t* out = m_yuy2.data() + y * line;
        if (step == 1) {
            for (std::int32_t x = 0; x < m_width; ++x)
                out[2 * x] = src[x];
        } else {
            for (std::int32_t x = 0; x < m_width; ++x)
                out[2 * x] = src[x * step];
        }
        if (m_padded != m_width)
            out[2 * m_width] = out[2 * m_width - 2];
    }
    CheckHr(m_session.ProcessInPlace(m_yuy2.data(), static_cast<DWORD>(m_yuy2.size()), start),
            "posterizing a frame in place");
    for (std::int32_t y = 0; y < m_height; ++y) {
        const std::uint8_t* in = m_yuy2.data() + y * line;
        std::uint8_t* dst = lines.dst + y * lines.dstStride;
        if (step == 1) {
            for (std::int32_t x = 0; x < m_width; ++x)
                dst[x] = in[2 * x];
        } else {
            for (std::int32_t x = 0; x < m_width; ++x)
                dst[x * step] = in[2 * x];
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
