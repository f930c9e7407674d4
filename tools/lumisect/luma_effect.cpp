/*
 * Hands the remuxer's calls on to the luma path, the preview and the progress line. Prepare() must
 * come before the first frame, as it sets the picture size and builds the preview if a path was
 * given. The preview takes its picture during the run and is written only in BeforeCommit().
 */
#include "lumisect/luma_effect.h"

#include "host/errors.h"

namespace lumisect::host {

SessionLumaEffect::SessionLumaEffect(EffectSession& session, std::string previewPath,
                                     bool showProgress)
    : m_path(session), m_previewPath(std::move(previewPath)), m_showProgress(showProgress) {}

void SessionLumaEffect::Prepare(std::int32_t width, std::int32_t height,
                                REFERENCE_TIME frameDuration) {
    m_path.SetPicture(width, height, frameDuration);
    if (!m_previewPath.empty())
        m_preview =
            std::make_unique<Preview>(m_previewPath, PreviewWidth(width), height, m_orientation);
}

void SessionLumaEffect::Process(const LumaLines& lines, REFERENCE_TIME start) {
    CheckHr(m_path.Process(lines, start), "posterizing a frame");
}

void SessionLumaEffect::Picture(const std::uint8_t* before, const std::uint8_t* after) {
    if (m_preview)
        m_preview->Capture(before, after);
}

void SessionLumaEffect::Progress(std::int64_t frames, std::int64_t total) {
    // Made at the first report, because the total arrives only with it.
    if (!m_progress)
        m_progress = std::make_unique<lumisect::host::Progress>(stderr, m_showProgress, total);
    m_progress->Update(frames);
}

void SessionLumaEffect::Done(std::int64_t frames) {
    if (m_progress)
        m_progress->Done(frames);
}

void SessionLumaEffect::BeforeCommit() {
    // Without a captured picture nothing is written, and TakePicture() returns null.
    if (m_preview && m_preview->Captured())
        m_picture = m_preview->WritePending();
}

} // namespace lumisect::host
